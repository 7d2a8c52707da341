// URL parsing over curl's URL API.
#include "vorla/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "vorla/address.h"

namespace vorla {
namespace {

// Splits a URL into normalized parts through curl's parser and answers questions about them.
// ParseUrl lower-cases scheme and host once, so SameOrigin, HostHeader and IsLoopbackHost can
// compare plain strings and expect that form.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<UrlParts> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  // The flag also admits schemes this libcurl cannot transfer, so success here does not mean the
  // scheme is http or https.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  // Curl allocates each part, so it is copied and freed here. A null `out` only tests whether the
  // part is present.
  auto get = [&](CURLUPart what, std::string* out, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), what, &text, flags) != CURLUE_OK) return false;
    if (out != nullptr) *out = text;
    curl_free(text);
    return true;
  };
  UrlParts parts;
  std::string port;
  if (!get(CURLUPART_SCHEME, &parts.scheme) || !get(CURLUPART_HOST, &parts.host) ||
      parts.host.empty()) {
    return std::nullopt;
  }
  parts.scheme = lower(parts.scheme);
  parts.host = lower(parts.host);
  if (get(CURLUPART_PORT, &port, CURLU_DEFAULT_PORT))
    parts.port = std::strtol(port.c_str(), nullptr, 10);
  parts.portWritten = get(CURLUPART_PORT, nullptr);
  if (!get(CURLUPART_PATH, &parts.path) || parts.path.empty()) parts.path = "/";
  parts.hasUserInfo = get(CURLUPART_USER, nullptr) || get(CURLUPART_PASSWORD, nullptr) ||
                      get(CURLUPART_OPTIONS, nullptr);
  // An empty query or fragment ("…?", "…#") is not reported as a part.
  parts.hasQuery = get(CURLUPART_QUERY, nullptr) || url.find('?') != std::string::npos;
  parts.hasFragment = get(CURLUPART_FRAGMENT, nullptr) || url.find('#') != std::string::npos;
  return parts;
}

std::string SchemeAndHost(const UrlParts& parts) { return parts.scheme + "://" + parts.host; }

std::string HostHeader(const UrlParts& parts) {
  long defaultPort = parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : 0;
  if (!parts.portWritten || parts.port == defaultPort) return parts.host;
  return parts.host + ":" + std::to_string(parts.port);
}

bool SameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  std::optional<IpBytes> ip = ParseIp(host);
  return ip && IsIpv4(*ip) && (*ip)[12] == 127;
}

}  // namespace vorla
