// Turns the INI document into the program's Config.
#include "vorla/config.h"

#include <curl/curl.h>

#include <memory>

#include "cfgdoc/cfgdoc.h"
#include "vorla/address.h"

namespace vorla {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Splits an absolute URL with curl's parser; false when it is not one.
bool splitUrl(const std::string& url, UrlParts* parts) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  auto get = [&](CURLUPart what, std::string* out) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), what, &text, 0) != CURLUE_OK) return false;
    *out = text;
    curl_free(text);
    return true;
  };
  return get(CURLUPART_SCHEME, &parts->scheme) && get(CURLUPART_HOST, &parts->host) &&
         !parts->host.empty();
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  std::optional<IpBytes> ip = ParseIp(host);
  return ip && IsIpv4(*ip) && (*ip)[12] == 127;
}

}  // namespace

Config GetIniConfig(const std::string& path) {
  Config config;
  cfgdoc::CfgDoc doc;
  if (doc.LoadFile(path)) return config;

  std::string id = doc.GetString("common", "id");
  std::string token = doc.GetString("common", "token");
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;

  for (const std::string& section : doc.GetNames("^domain<.+>$")) {
    DomainConfig entry{doc.GetString(section, "domain"), doc.GetString(section, "prefix")};
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }

  std::string ipUrl = doc.GetString("common", "ip_url");
  if (!ipUrl.empty()) config.IpUrl = ipUrl;
  std::string apiUrl = doc.GetString("common", "api_url");
  while (apiUrl.size() > 1 && apiUrl.back() == '/') apiUrl.pop_back();
  if (!apiUrl.empty()) config.ApiUrl = apiUrl;
  return config;
}

Error CheckSettings(const Config& config) {
  UrlParts ip;
  if (!splitUrl(config.IpUrl, &ip) || (ip.scheme != "http" && ip.scheme != "https")) {
    return Error("ip_url: not an absolute http:// or https:// URL");
  }
  UrlParts api;
  if (!splitUrl(config.ApiUrl, &api) || (api.scheme != "http" && api.scheme != "https")) {
    return Error("api_url: not an absolute https:// URL");
  }
  if (api.scheme == "http" && !isLoopbackHost(api.host)) {
    return Error(
        "api_url: must use https:// (the login token is sent with every request; "
        "plain http:// is accepted for a loopback host only)");
  }
  return Error();
}

}  // namespace vorla
