// The status server, started and moved.
#include "vorla/status_endpoint.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace vorla {
namespace {

// The whole file at `path`, or nullopt.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A pass phrase callback that gives none, so that OpenSSL never asks the
// terminal (which would stop start-up or a reload); it notes that it was
// asked.
int noPassPhrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// Whether the PEM `key` is an encrypted private key.
bool encryptedKey(const std::string& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.data(), int(key.size())),
                                                BIO_free);
  if (!bio) return false;
  bool asked = false;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, &asked);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return asked || key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         key.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// Whether `cert` holds a certificate (PEM) whose public key `key` (PEM)
// is the private key of.
bool certificateAndKey(const std::string& cert, const std::string& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(cert.data(), int(cert.size())),
                                                    BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(key.data(), int(key.size())),
                                                   BIO_free);
  if (!certBio || !keyBio) return false;
  bool asked = false;
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassPhrase, &asked), EVP_PKEY_free);
  return x509 && pkey && X509_check_private_key(x509.get(), pkey.get()) == 1;
}

// The certificate and key `config` names, read; none without status_cert.
std::pair<StatusTls, Error> readTls(const Config& config) {
  StatusTls tls;
  if (config.StatusCert.empty()) return {tls, Error()};
  if (!StatusServerSpeaksTls()) {
    return {tls, Error("status_cert: this build serves plain HTTP only (its HTTP server library "
                       "has no TLS); remove status_cert and status_key")};
  }
  std::optional<std::string> cert = readFile(config.StatusCert);
  if (!cert) return {tls, Error("status_cert: cannot read the file")};
  std::optional<std::string> key = readFile(config.StatusKey);
  if (!key) return {tls, Error("status_key: cannot read the file")};
  if (encryptedKey(*key)) {
    return {tls, Error("status_key: the key is encrypted; give an unencrypted key")};
  }
  if (!certificateAndKey(*cert, *key)) {
    return {tls, Error("status_cert, status_key: not a certificate (PEM) and its private key")};
  }
  tls.cert = std::move(*cert);
  tls.key = std::move(*key);
  return {tls, Error()};
}

}  // namespace

Error StatusEndpoint::start(const std::string& listen, const std::string& token,
                            const StatusTls& tls) {
  auto server = std::make_unique<StatusServer>(routes_);
  // Known before the first request can come.
  server->SetToken(token);
  if (Error err = server->Start(ParseListenAddress(listen).first, tls)) return err;
  server_ = std::move(server);
  listen_ = listen;
  token_ = token;
  tls_ = tls;
  return Error();
}

Error StatusEndpoint::Serve(const Config& config) {
  auto [tls, tlsErr] = readTls(config);
  if (tlsErr) return tlsErr;
  if (config.StatusListen != listen_ || !(tls == tls_)) {
    const std::string listenBefore = listen_, tokenBefore = token_;
    const StatusTls tlsBefore = tls_;
    server_.reset();  // frees the port for a server on it
    listen_.clear();
    tls_ = StatusTls();
    serving_ = false;
    if (!config.StatusListen.empty()) {
      if (Error err = start(config.StatusListen, config.StatusToken, tls)) {
        if (!listenBefore.empty()) start(listenBefore, tokenBefore, tlsBefore);
        serving_ = server_ != nullptr;
        return Error("status_listen: " + err.message());
      }
    }
    serving_ = server_ != nullptr;
  }
  if (server_) {
    server_->SetToken(config.StatusToken);
    token_ = config.StatusToken;
  }
  return Error();
}

}  // namespace vorla
