// The trust anchors every TLS exchange is verified against, parsed once and
// shared by every connection of the process instead of once per connection
// (libcurl, given a CA file and a CA directory as Debian's build sets both
// by default, parses the whole system bundle again for each new TLS
// connection: tens of milliseconds of CPU each). The store is read when
// first needed, again after Reload, and again once it is a day old, so that
// an updated ca-certificates package takes effect without a restart.
//
// It trusts what libcurl trusts with both set: every certificate of the
// bundle file and every certificate of the hashed directory. The directory's
// are looked up only when a chain needs them, as OpenSSL's hashed lookup
// does; of the bundle, only the certificates the directory does not hold
// (the same DER) are kept, so that a company CA appended to the bundle, or a
// bundle mounted over the system's, is trusted without keeping the whole
// bundle in memory.
//
// Verification itself is libcurl's and OpenSSL's, unchanged: the peer's
// chain against these anchors (a partial chain ending at an anchor counts,
// as libcurl sets it) and its name.
#ifndef VORLA_TRUST_STORE_H_
#define VORLA_TRUST_STORE_H_

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorla {

class TrustStore {
 public:
  // `file`: a PEM bundle of trust anchors; `directory`: a directory of
  // OpenSSL's hashed names ("5ad8a5d6.0"). Both empty: the system's, as
  // libcurl's defaults name them (Debian's: /etc/ssl/certs/ca-certificates.crt
  // and /etc/ssl/certs).
  TrustStore(std::string file, std::string directory,
             std::chrono::steady_clock::duration maxAge = std::chrono::hours(24));
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store, with a reference for the caller (X509_STORE_free it, or hand
  // it to SSL_CTX_set_cert_store); read first if it is Due(). When the
  // anchors cannot be read, the store read before (if any), else null. Safe
  // from any thread.
  X509_STORE* Acquire();
  // Whether the next Acquire reads the anchors: never read, asked to by
  // Reload, or older than `maxAge`.
  bool Due() const;
  // The next Acquire reads the anchors again.
  void Reload();
  // The bundle file (as libcurl's defaults name it when none was given)
  // while no anchors could be read at all, for a failure's reason; empty
  // while there are anchors.
  std::string MissingBundle() const;
  // How often the anchors were read (for tests; a read that failed does
  // not count). A new read means new anchors: what was verified with the
  // old ones (TLS sessions) is to be forgotten.
  int Reads() const;

 private:
  X509_STORE* read() const;

  const std::string file_, directory_;
  const std::chrono::steady_clock::duration maxAge_;
  mutable std::mutex mu_;
  X509_STORE* store_ = nullptr;                   // guarded by mu_
  std::chrono::steady_clock::time_point readAt_;  // guarded by mu_
  bool stale_ = true;                             // guarded by mu_
  int reads_ = 0;                                 // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_TRUST_STORE_H_
