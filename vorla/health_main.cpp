// vorla-health: asks a running vorla's status server whether it is
// healthy, for container health checks (no shell needed).
//
//   vorla-health [--live] [-c FILE]
//
// Reads `status_listen` and `status_token` from FILE (default
// /etc/vorla/vorla.ini), asks GET /health there (GET /live with --live:
// whether passes complete, whatever DNSPod says; for anything that restarts
// vorla), prints the answer's body and exits 0 when the answer is 200, 1
// otherwise: another status, no
// answer within 5 seconds, a file it cannot read or a bad value. A file
// without `status_listen` has no server to ask: it says so and exits 0, so
// that the image's health check never marks a vorla unhealthy for not
// having the server turned on.
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "cfgdoc/cfgdoc.h"
#include "vorla/address.h"
#include "vorla/config.h"

namespace {

constexpr char kDefaultFile[] = "/etc/vorla/vorla.ini";
constexpr long kTimeoutMs = 5000;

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

int main(int argc, char** argv) {
  std::string path = kDefaultFile;
  std::string route = "/health";
  bool fileGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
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
  auto [listen, err] = vorla::ParseListenAddress(listenText);
  if (err) return fail("status_listen: " + err.message());
  // A server on every address is asked on loopback.
  vorla::IpBytes any{};
  bool v4 = vorla::IsIpv4(listen.ip);
  std::string host;
  if (v4) {
    host = listen.ip[12] == 0 && listen.ip[13] == 0 && listen.ip[14] == 0 && listen.ip[15] == 0
               ? "127.0.0.1"
               : vorla::FormatIp(listen.ip);
  } else {
    host = "[" + (listen.ip == any ? std::string("::1") : vorla::FormatIp(listen.ip)) + "]";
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
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    return fail(std::string("no answer from vorla: ") + curl_easy_strerror(code));
  }
  // The body is one line of vorla's own; keep only printable text.
  std::string shown;
  for (char c : body) {
    if ((c >= ' ' && c < 0x7F) || c == '\n' || (c & 0x80)) shown += c;
  }
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  std::fputs(shown.c_str(), stdout);
  return status == 200 ? 0 : 1;
}
