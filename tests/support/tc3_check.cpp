/*
 * Computes a TC3-HMAC-SHA256 signature with OpenSSL's EVP interfaces. Tc3Signature lays out the
 * canonical request, puts its hash in the string to sign, and signs that with a key derived
 * through chained HMACs. sha256 returns hex because its digests are embedded in those texts; mac
 * returns raw bytes because its results serve as the next key.
 */
#include "tests/support/tc3_check.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

namespace testing_support {
namespace {

std::string toHex(const unsigned char* data, size_t size) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    // Two digits and the NUL fill the three bytes; the padding keeps 0x0a as "0a".
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    out += pair;
  }
  return out;
}

std::string sha256(const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return toHex(digest, size);
}

std::string mac(const std::string& key, const std::string& data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> algorithm(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(algorithm.get()),
                                                                EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char out[64];
  size_t size = 0;
  EVP_MAC_final(ctx.get(), out, &size, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string Tc3Signature(const std::string& secretKey, const std::string& service,
                         std::time_t timestamp,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& payload) {
  // The empty third line stands for the absent query string.
  std::string canonical = "POST\n/\n\n";
  std::string names;
  for (const auto& [name, value] : headers) {
    canonical += name + ":" + value + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  // The last header line already ended in a newline, so this one leaves a blank line before the
  // names.
  canonical += "\n" + names + "\n" + sha256(payload);
  std::tm utc;
  // The scope's date must be the timestamp's UTC day: 1551113065 is 16:44 on 2019-02-25 in UTC,
  // but already the 26th at UTC+8.
  gmtime_r(&timestamp, &utc);
  char date[11];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  std::string toSign = "TC3-HMAC-SHA256\n" + std::to_string(timestamp) + "\n" + date + "/" +
                       service + "/tc3_request\n" + sha256(canonical);
  // Innermost first: date, service, suffix, in the order the scope above lists them.
  std::string key = mac(mac(mac("TC3" + secretKey, date), service), "tc3_request");
  std::string signature = mac(key, toSign);
  return toHex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

}  // namespace testing_support
