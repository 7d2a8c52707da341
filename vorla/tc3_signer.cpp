// TC3-HMAC-SHA256 over libcrypto.
#include "vorla/tc3_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace vorla {
namespace {

// Computes a TC3-HMAC-SHA256 signature, with SignTc3 driving the helpers in a fixed order. The
// date and payload hash come first, then the normalized headers, whose canonical request is hashed
// into the string to sign. A chain of HMACs turns the secret key into a signing key, and only the
// last result is written as hex. Nothing is kept between calls.
std::string hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Returns the raw digest bytes, not hex, because each result can be the key of the next call. They
// may include zero bytes, so the string is built from an explicit size.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// Strips only spaces and tabs at the ends; inner ones stay. Only ASCII letters change, whatever
// the locale, so " Application/JSON " becomes "application/json".
std::string lowerTrimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utcDate(std::time_t t) {
  std::tm utc;
  gmtime_r(&t, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

Tc3Signature SignTc3(const Tc3Request& request) {
  Tc3Signature out;
  out.date = utcDate(request.timestamp);
  out.payloadHash = Sha256Hex(request.payload);

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.signedHeaders) {
    headers.emplace_back(lowerTrimmed(name), lowerTrimmed(value));
  }
  // Sorting follows the lower-casing, since upper-case letters would order differently. The loop
  // below then builds both strings in the same order, as the signature requires; a repeated name
  // is listed once per entry.
  std::sort(headers.begin(), headers.end());
  std::string canonicalHeaders, signedNames;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedNames.empty()) signedNames += ";";
    signedNames += name;
  }
  std::string canonicalRequest =
      "POST\n/\n\n" + canonicalHeaders + "\n" + signedNames + "\n" + out.payloadHash;
  out.canonicalRequestHash = Sha256Hex(canonicalRequest);

  // The same scope goes into the string to sign and the Credential field, so the two cannot
  // disagree on date or service.
  std::string scope = out.date + "/" + request.service + "/tc3_request";
  std::string stringToSign = "TC3-HMAC-SHA256\n" + std::to_string(request.timestamp) + "\n" +
                             scope + "\n" + out.canonicalRequestHash;
  std::string secretDate = hmac("TC3" + request.secretKey, out.date);
  std::string secretService = hmac(secretDate, request.service);
  std::string secretSigning = hmac(secretService, "tc3_request");
  std::string signature = hmac(secretSigning, stringToSign);
  out.signature = hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  out.authorization = "TC3-HMAC-SHA256 Credential=" + request.secretId + "/" + scope +
                      ", SignedHeaders=" + signedNames + ", Signature=" + out.signature;
  return out;
}

}  // namespace vorla
