/*
 * Recomputes a TC3-HMAC-SHA256 signature and judges a request's envelope against it.
 * CheckTc3Envelope tests the plain headers first, then the timestamp, then takes the Authorization
 * header apart, and only at the end has Tc3Signature compute the expected hex from the header
 * names the client listed. The first check that fails decides the refusal, so later steps may rely
 * on what earlier ones proved. No state is kept between calls; the small helpers above hash,
 * format and lower-case.
 */
#include "tests/support/tc3_check.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include "tests/support/http_server.h"

namespace testing_support {
namespace {

std::string toHex(const unsigned char* data, size_t size) {
  std::string out;
  // Two digits and the terminating NUL; "%02x" keeps a leading zero (10 becomes "0a"), so a
  // 32-byte digest always gives 64 characters.
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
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

// Returns the raw MAC bytes, not hex, because Tc3Signature feeds each result in as the key of the
// next call.
std::string mac(const std::string& key, const std::string& data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> algorithm(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(algorithm.get()),
                                                                EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  // A size of 0 makes OpenSSL take the length of the NUL-terminated name. The parameter points at
  // `digest` rather than copying it, so that array must live until EVP_MAC_init has run.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char out[64];
  size_t size = 0;
  EVP_MAC_final(ctx.get(), out, &size, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// `t` in UTC as strftime's `format` writes it.
std::string utc(std::time_t t, const char* format) {
  std::tm broken;
  gmtime_r(&t, &broken);
  char text[64];
  std::strftime(text, sizeof text, format, &broken);
  return text;
}

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 are where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string Tc3Signature(const std::string& secretKey, const std::string& service,
                         std::time_t timestamp,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& payload) {
  // Method, path and an empty query string, each ending its line. With content-type and host
  // signed, their "name:value" lines follow, then a blank line, "content-type;host" and the hex
  // hash of the body.
  std::string canonical = "POST\n/\n\n";
  std::string names;
  for (const auto& [name, value] : headers) {
    canonical += name + ":" + value + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  canonical += "\n" + names + "\n" + sha256(payload);
  std::tm utc;
  gmtime_r(&timestamp, &utc);
  char date[11];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  std::string toSign = "TC3-HMAC-SHA256\n" + std::to_string(timestamp) + "\n" + date + "/" +
                       service + "/tc3_request\n" + sha256(canonical);
  // The key is derived in steps, innermost first: date, then service, then the fixed suffix. A
  // signature therefore holds for one UTC day and one service only.
  std::string key = mac(mac(mac("TC3" + secretKey, date), service), "tc3_request");
  std::string signature = mac(key, toSign);
  return toHex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

std::optional<Tc3Refusal> CheckTc3Envelope(const HttpRequest& request, const std::string& service,
                                           const std::string& version, const std::string& secretId,
                                           const std::string& secretKey, std::time_t now,
                                           int port) {
  if (request.Header("X-TC-Version") != version) {
    return Tc3Refusal{"InvalidParameter", "version " + request.Header("X-TC-Version")};
  }
  if (request.Header("Content-Type") != "application/json") {
    return Tc3Refusal{"InvalidParameter", "content type " + request.Header("Content-Type")};
  }
  if (request.Header("Host") != "127.0.0.1:" + std::to_string(port)) {
    return Tc3Refusal{"InvalidParameter", "host " + request.Header("Host")};
  }
  std::string stamp = request.Header("X-TC-Timestamp");
  // At most 12 digits and nothing else, so std::stoll below can neither throw nor overflow.
  if (stamp.empty() || stamp.size() > 12 ||
      !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Tc3Refusal{"InvalidParameter", "timestamp " + stamp};
  }
  std::time_t timestamp = std::stoll(stamp);
  // Exactly 300 seconds either way still passes; 301 is refused.
  if (timestamp > now + 300 || timestamp < now - 300) {
    // Not a problem of the request's making: the service's answer to a clock.
    return Tc3Refusal{"AuthFailure.SignatureExpire",
                      "签名过期。Timestamp "
                      "和服务器时间相差不得超过五分钟，请检查本地时间是否和标准时间同步。",
                      false, utc(now, "%a, %d %b %Y %H:%M:%S GMT")};
  }
  // TC3-HMAC-SHA256 Credential=ID/DATE/SERVICE/tc3_request, SignedHeaders=NAMES, Signature=HEX
  // (read by hand: std::regex in the server's threads trips ThreadSanitizer
  // over libstdc++'s lazily filled locale tables)
  std::string authorization = request.Header("Authorization");
  std::string m[5];
  {
    const std::string parts[] = {"TC3-HMAC-SHA256 Credential=", "/",
                                 "/" + service + "/tc3_request, ", ", Signature="};
    const std::string signedPart = "SignedHeaders=";
    size_t at = 0;
    bool ok = authorization.compare(0, parts[0].size(), parts[0]) == 0;
    at = parts[0].size();
    // Each round stores the text between the previous separator and the next: the ID in m[1], the
    // date in m[2], the header names in m[3]. What follows the last separator becomes m[4]; m[0]
    // stays empty.
    for (int i = 1; ok && i < 4; ++i) {
      size_t next = authorization.find(parts[i], at);
      ok = next != std::string::npos;
      if (ok) m[i] = authorization.substr(at, next - at);
      at = next + parts[i].size();
      if (ok && i == 3) {
        ok = m[3].compare(0, signedPart.size(), signedPart) == 0;
        m[3].erase(0, signedPart.size());
      }
    }
    if (ok) m[4] = authorization.substr(at);
    auto all = [](const std::string& text, const char* allowed) {
      return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
    };
    // The date is checked only for length here; its content is compared with the timestamp's day
    // further down.
    ok = ok && all(m[1], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*") &&
         m[2].size() == 10 && all(m[3], "abcdefghijklmnopqrstuvwxyz0123456789;-") &&
         m[4].size() == 64 && all(m[4], "0123456789abcdef");
    if (!ok)
      return Tc3Refusal{"AuthFailure.InvalidAuthorization", "authorization " + authorization};
  }
  if (m[1] != secretId) {
    return Tc3Refusal{"AuthFailure.SecretIdNotFound", "密钥不存在。", false};
  }
  // Tc3Signature takes the day from the timestamp, not from the credential, so a differing
  // credential date would go unnoticed without this comparison.
  if (m[2] != utc(timestamp, "%Y-%m-%d"))
    return Tc3Refusal{"AuthFailure.SignatureFailure", "credential date"};
  std::vector<std::pair<std::string, std::string>> signedHeaders;
  std::string names = m[3];
  // "content-type;host" gives two rounds: start 0, end 12, then start 13, end 17; start becomes
  // 18, past the size, and the loop ends.
  for (size_t start = 0; start <= names.size();) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    signedHeaders.emplace_back(name, lower(request.Header(name)));
    start = end + 1;
  }
  if (!std::is_sorted(signedHeaders.begin(), signedHeaders.end()) ||
      std::none_of(signedHeaders.begin(), signedHeaders.end(),
                   [](const auto& h) { return h.first == "content-type"; }) ||
      std::none_of(signedHeaders.begin(), signedHeaders.end(),
                   [](const auto& h) { return h.first == "host"; })) {
    return Tc3Refusal{"AuthFailure.SignatureFailure", "signed headers " + names};
  }
  if (m[4] != Tc3Signature(secretKey, service, timestamp, signedHeaders, request.body)) {
    // The key is wrong; a client that sends a good one has no problem here.
    return Tc3Refusal{"AuthFailure.SignatureFailure",
                      "请求签名验证失败，请检查您的签名计算是否正确。", false};
  }
  return std::nullopt;
}

}  // namespace testing_support
