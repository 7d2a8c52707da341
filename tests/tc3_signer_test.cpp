/*
 * Checks SignTc3 against fixed known answers, then holds the tests' separate Tc3Signature to the
 * same signatures. Both tests walk one table, whose entries differ in their credentials and in
 * whether the action header is signed; Request turns an entry into the signer's input.
 */
#include "vorla/tc3_signer.h"

#include <gtest/gtest.h>

#include "tests/support/tc3_check.h"

namespace vorla {
namespace {

// Tencent's published worked examples.
const char kPayload[] =
    R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";

// One worked example: the credentials, the choice of signed headers and the results expected from
// them. The intermediate hash helps place a failure: if it matches but the signature does not, the
// fault lies after the canonical request, in the string to sign or the key derivation.
struct KnownAnswer {
  const char* name;
  std::string secretId;
  std::string secretKey;
  bool signAction;
  const char* canonicalRequestHash;
  const char* signature;
};

const KnownAnswer kAnswers[] = {
    {"the signature v3 document", "AKID" + std::string(32, '*'), std::string(32, '*'), true,
     "7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84",
     "10b1a37a7301a02ca19a647ad722d5e43b4b3cff309d421d85b46093f6ab6c4f"},
    {"the signature demo", "AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******",
     "Gu5t9xGARNpq86cd98joQYCN3*******", false,
     "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031",
     "2230eefd229f582d8b1b891af7107b91597240707d778ab3738f756258d7652c"},
};

Tc3Request Request(const KnownAnswer& a) {
  Tc3Request r;
  r.secretId = a.secretId;
  r.secretKey = a.secretKey;
  r.service = "cvm";
  r.timestamp = 1551113065;
  // Out of order and in mixed case: the signer sorts and lowers them.
  if (a.signAction) r.signedHeaders.emplace_back("X-TC-Action", "DescribeInstances");
  r.signedHeaders.emplace_back("Host", "cvm.tencentcloudapi.com");
  r.signedHeaders.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.payload = kPayload;
  return r;
}

TEST(SignTc3, TencentsKnownAnswers) {
  for (const KnownAnswer& a : kAnswers) {
    Tc3Signature s = SignTc3(Request(a));
    EXPECT_EQ("2019-02-25", s.date) << a.name;
    // Both examples send the same payload, so one hash serves for the two.
    EXPECT_EQ("35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064", s.payloadHash);
    EXPECT_EQ(a.canonicalRequestHash, s.canonicalRequestHash) << a.name;
    EXPECT_EQ(a.signature, s.signature) << a.name;
    // The names are expected sorted and in lower case, though Request adds them in another order.
    std::string headers = a.signAction ? "content-type;host;x-tc-action" : "content-type;host";
    EXPECT_EQ("TC3-HMAC-SHA256 Credential=" + a.secretId +
                  "/2019-02-25/cvm/tc3_request, SignedHeaders=" + headers +
                  ", Signature=" + a.signature,
              s.authorization);
  }
}

// The mock service checks signatures with code of its own; it must agree
// with the same answers, or the tests prove nothing.
TEST(SignTc3, TheMocksCheckAgrees) {
  for (const KnownAnswer& a : kAnswers) {
    // Tc3Signature neither sorts nor lowers its input, so the headers are given here in their
    // final form.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"content-type", "application/json; charset=utf-8"}, {"host", "cvm.tencentcloudapi.com"}};
    // The value is in lower case too, since the signature covers the lowered text;
    // "DescribeInstances" would give another hash. Appending keeps the order, as "x-tc-action"
    // sorts after "host".
    if (a.signAction) headers.emplace_back("x-tc-action", "describeinstances");
    EXPECT_EQ(a.signature,
              testing_support::Tc3Signature(a.secretKey, "cvm", 1551113065, headers, kPayload))
        << a.name;
  }
}

}  // namespace
}  // namespace vorla
