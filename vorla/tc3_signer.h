// Tencent Cloud API 3.0's request signature, TC3-HMAC-SHA256, for a POST to
// "/" with a JSON body: a pure function of the key, the time and the
// request, over libcrypto's SHA-256 and HMAC.
//
//   CanonicalRequest = "POST\n/\n\n" + canonical headers ("name:value\n"
//     each, both in lower case and trimmed, names sorted) + "\n" + signed
//     header names joined by ";" + "\n" + hex(SHA-256(payload))
//   StringToSign = "TC3-HMAC-SHA256\n" + timestamp + "\n" + date + "/" +
//     service + "/tc3_request\n" + hex(SHA-256(CanonicalRequest))
//   SecretSigning = HMAC(HMAC(HMAC("TC3" + key, date), service), "tc3_request")
//   Signature = hex(HMAC(SecretSigning, StringToSign))
//
// where date is the timestamp's UTC date, YYYY-MM-DD.
#ifndef VORLA_TC3_SIGNER_H_
#define VORLA_TC3_SIGNER_H_

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla {

struct Tc3Request {
  std::string secretId;
  std::string secretKey;
  std::string service;  // "dnspod"
  std::time_t timestamp = 0;
  // The headers to sign, name and value as sent; at least Content-Type and
  // Host.
  std::vector<std::pair<std::string, std::string>> signedHeaders;
  std::string_view payload;
};

struct Tc3Signature {
  std::string date;                  // YYYY-MM-DD
  std::string payloadHash;           // hex
  std::string canonicalRequestHash;  // hex
  std::string signature;             // hex
  std::string authorization;         // the Authorization header's value
};

Tc3Signature SignTc3(const Tc3Request& request);

// Lower-case hex of SHA-256(`data`).
std::string Sha256Hex(std::string_view data);

}  // namespace vorla

#endif  // VORLA_TC3_SIGNER_H_
