// The health probe.
#include "vorla/health_probe.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cfgdoc/cfgdoc.h"
#include "vorla/address.h"
#include "vorla/config.h"
#include "vorla/startup.h"

namespace vorla {
namespace {

constexpr char kDefaultFile[] = "/etc/vorla/vorla.ini";
constexpr long kTimeoutMs = 5000;

// libcurl's write callback. It reports every byte as taken even when it drops them, since a
// smaller count would abort the transfer. The size is tested before appending, so the text can
// pass 4096 by up to one chunk.
size_t collect(char* data, size_t size, size_t count, void* body) {
  std::string* text = static_cast<std::string*>(body);
  if (text->size() < 4096) text->append(data, size * count);
  return size * count;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "vorla-health: %s\n", why.c_str());
  return 1;
}

}  // namespace

int RunHealthProbe(int argc, char** argv) {
  // The file vorla itself reads when started beside it without -c (a copied
  // program and its INI file), else the installed one.
  std::string path = RelativeFile(kConfigFileName);
  // Only existence is tested: a file that is there but cannot be read is still chosen and fails at
  // LoadFile, with no fallback.
  if (::access(path.c_str(), F_OK) != 0) path = kDefaultFile;
  std::string route = "/health";
  bool fileGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A second --live no longer finds the default route and falls through to the usage error, as
    // do a repeated -c and a -c with no file after it.
    if (arg == "--live" && route == "/health") {
      route = "/live";
    } else if (arg == "-c" && i + 1 < argc && !fileGiven) {
      path = argv[++i];
      fileGiven = true;
    } else {
      return fail("usage: vorla-health [--live] [-c FILE]");
    }
  }
  cfgdoc::CfgDoc doc;
  if (doc.LoadFile(path)) return fail("cannot read " + path);
  std::string listenText = doc.GetString("common", "status_listen");
  std::string token = doc.GetString("common", "status_token");
  if (listenText.empty()) {
    std::printf("status_listen is not set in %s: nothing to ask\n", path.c_str());
    return 0;
  }
  auto [listen, err] = ParseListenAddress(listenText);
  if (err) return fail("status_listen: " + err.message());
  // A server on every address is asked on loopback.
  IpBytes any{};
  bool v4 = IsIpv4(listen.ip);
  std::string host;
  if (v4) {
    host = listen.ip[12] == 0 && listen.ip[13] == 0 && listen.ip[14] == 0 && listen.ip[15] == 0
               ? "127.0.0.1"
               : FormatIp(listen.ip);
  } else {
    // A URL needs brackets around an IPv6 address, to tell its colons from the port's.
    host = "[" + (listen.ip == any ? std::string("::1") : FormatIp(listen.ip)) + "]";
  }
  std::string url = "http://" + host + ":" + std::to_string(listen.port) + route;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("cannot make a request");
  std::string body;
  curl_slist* headers = nullptr;
  std::string authorization = "Authorization: Bearer " + token;
  if (!token.empty()) headers = curl_slist_append(headers, authorization.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Proxies named in the environment are bypassed, since loopback would mean the proxy's own host
  // there.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    return fail(std::string("no answer from vorla: ") + curl_easy_strerror(code));
  }
  // The body is one line of vorla's own; keep only printable text.
  std::string shown;
  for (char c : body) {
    // Where char is signed, bytes of UTF-8 text are negative and fail the range test; the high-bit
    // test keeps them. Escape characters, tabs and carriage returns are dropped.
    if ((c >= ' ' && c < 0x7F) || c == '\n' || (c & 0x80)) shown += c;
  }
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  std::fputs(shown.c_str(), stdout);
  // Redirects are not followed, so a 3xx answer also exits 1.
  return status == 200 ? 0 : 1;
}

}  // namespace vorla
