// One signed request to a Tencent Cloud API 3.0 service, as the DNSPod
// (service "dnspod") and EdgeOne (service "teo") clients send theirs: a JSON
// POST to "/" of the service's URL with the action, version and timestamp
// headers, signed with TC3-HMAC-SHA256 (tc3_signer.h); and the service's
// clock, learned when a timestamp is refused as more than 5 minutes off.
#ifndef VORLA_API3_REQUEST_H_
#define VORLA_API3_REQUEST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "vorla/error.h"
#include "vorla/http.h"

namespace vorla {

// The difference between Tencent Cloud's clock and the local one, learned
// from refused timestamps and used to sign from then on. Outlives the
// clients (a reload keeps it); safe for concurrent use.
class ServerClock {
 public:
  // Seconds to add to the local time.
  int64_t Offset() const { return offset_.load(); }
  // Learns a new offset; true when it differs from the one known.
  bool Learn(int64_t offset) { return offset_.exchange(offset) != offset; }

 private:
  std::atomic<int64_t> offset_{0};
};

// Where requests of one service go: its base URL (with "/" at the end) and
// that URL's Host header, the service's name and its API version.
struct Api3Endpoint {
  Api3Endpoint(const std::string& baseUrl, const char* service, const char* version);
  std::string url;
  std::string host;
  const char* service;
  const char* version;
};

// Signs and POSTs `body` as `action` with `timestamp`; the reply (at most
// `keepAtMost` bytes of body when given) or the exchange's error.
std::pair<HttpResponse, Error> PostApi3(HttpClient& http, const Api3Endpoint& to,
                                        const std::string& secretId, const std::string& secretKey,
                                        const char* action, std::time_t timestamp,
                                        const std::string& body,
                                        std::optional<size_t> keepAtMost = std::nullopt);

// After a timestamp was refused (AuthFailure.SignatureExpire): learns the
// service's time from `response`'s Date header, against the `local` time the
// request was signed with. The warning line "本机时钟与DNSPod相差N秒，已按
// DNSPod的时间签名" when the offset is new, else empty.
std::string LearnServerTime(ServerClock& clock, const HttpResponse& response, std::time_t local);

}  // namespace vorla

#endif  // VORLA_API3_REQUEST_H_
