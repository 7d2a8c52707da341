// The mock API 3.0 service's own check of TC3-HMAC-SHA256 signatures,
// written apart from the program's signer (OpenSSL's EVP_MAC rather than
// HMAC()), so that a fault in one is not hidden by the same fault in the
// other.
#ifndef TESTS_SUPPORT_TC3_CHECK_H_
#define TESTS_SUPPORT_TC3_CHECK_H_

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The hex signature of a POST to "/" whose signed headers, in lower case and
// in the order given (which must be sorted), are `headers`.
std::string Tc3Signature(const std::string& secretKey, const std::string& service,
                         std::time_t timestamp,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& payload);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TC3_CHECK_H_
