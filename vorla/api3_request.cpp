// Signed API 3.0 requests.
#include "vorla/api3_request.h"

#include <cstdio>
#include <vector>

#include "vorla/tc3_signer.h"
#include "vorla/url.h"

namespace vorla {
namespace {

// Shared by the signed header and the sent one in PostApi3, which must carry the same value for
// the signature to hold.
constexpr char kContentType[] = "application/json";

}  // namespace

// Keeps the service and version pointers without copying the text, so both strings must outlive
// the endpoint. The host stays empty when the URL does not parse.
Api3Endpoint::Api3Endpoint(const std::string& baseUrl, const char* service, const char* version)
    : url(baseUrl), service(service), version(version) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  std::optional<UrlParts> parts = ParseUrl(url);
  if (parts) host = HostHeader(*parts);
}

std::pair<HttpResponse, Error> PostApi3(HttpClient& http, const Api3Endpoint& to,
                                        const std::string& secretId, const std::string& secretKey,
                                        const char* action, std::time_t timestamp,
                                        const std::string& body, std::optional<size_t> keepAtMost) {
  Tc3Request request;
  request.secretId = secretId;
  request.secretKey = secretKey;
  request.service = to.service;
  request.timestamp = timestamp;
  // The Host value, timestamp and body given to the signer are the very ones sent below; a change
  // to one side only would make the signature fail.
  request.signedHeaders = {{"Content-Type", kContentType}, {"Host", to.host}};
  request.payload = body;
  Tc3Signature signature = SignTc3(request);
  std::vector<std::string> headers = {
      std::string("Content-Type: ") + kContentType,   "Host: " + to.host,
      std::string("X-TC-Action: ") + action,          std::string("X-TC-Version: ") + to.version,
      "X-TC-Timestamp: " + std::to_string(timestamp), "Authorization: " + signature.authorization,
  };
  return http.PostRequest(to.url, headers, body, keepAtMost);
}

std::string LearnServerTime(ServerClock& clock, const HttpResponse& response, std::time_t local) {
  // Server minus local, the sign that Offset() promises: a Date of 1000 against a local 700 gives
  // +300, to be added to later local times.
  int64_t offset = static_cast<int64_t>(response.date) - static_cast<int64_t>(local);
  // An offset already known yields no line, so repeated refusals with the same difference warn
  // once.
  if (!clock.Learn(offset)) return std::string();
  char line[128];
  std::snprintf(line, sizeof line, "本机时钟与DNSPod相差%+lld秒，已按DNSPod的时间签名\n",
                static_cast<long long>(offset));
  return line;
}

}  // namespace vorla
