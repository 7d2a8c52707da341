// The mock API 3.0 service's own check of TC3-HMAC-SHA256 signatures,
// written apart from the program's signer (OpenSSL's EVP_MAC rather than
// HMAC()), so that a fault in one is not hidden by the same fault in the
// other.
#ifndef TESTS_SUPPORT_TC3_CHECK_H_
#define TESTS_SUPPORT_TC3_CHECK_H_

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequest;

// The hex signature of a POST to "/" whose signed headers, in lower case and
// in the order given (which must be sorted), are `headers`.
std::string Tc3Signature(const std::string& secretKey, const std::string& service,
                         std::time_t timestamp,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& payload);

// What Tencent Cloud's API gateway answers a request whose envelope it
// refuses: the code and the message, whether that is a fault of the
// client's making (`problem`: a malformed header, a signature over the
// wrong headers) rather than the service's answer to a key or a clock (a
// wrong key, a timestamp more than 5 minutes off, with the service's time
// for the Date header in `date`).
struct Tc3Refusal {
  std::string code;
  std::string message;
  bool problem = true;
  std::string date = std::string();
};

// Checks a POST to "/" of `service` as the gateway does, after the action:
// X-TC-Version is `version`, Content-Type application/json, Host the
// loopback `port`, X-TC-Timestamp within 5 minutes of `now`, and the
// Authorization header well formed, of `secretId`, signed over
// content-type and host at least, with the signature `secretKey` makes.
// Nothing when all holds.
std::optional<Tc3Refusal> CheckTc3Envelope(const HttpRequest& request, const std::string& service,
                                           const std::string& version, const std::string& secretId,
                                           const std::string& secretKey, std::time_t now, int port);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TC3_CHECK_H_
