// One parsed trust store for the process.
#include "vorla/trust_store.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace vorla {

TrustStore::TrustStore(std::string file, std::string directory,
                       std::chrono::steady_clock::duration maxAge)
    : file_(std::move(file)), directory_(std::move(directory)), maxAge_(maxAge) {}

TrustStore::~TrustStore() {
  if (store_ != nullptr) X509_STORE_free(store_);
}

namespace {

// True for OpenSSL's hashed names of anchors: "5ad8a5d6.0".
bool hashedName(const char* name) {
  size_t n = std::strlen(name);
  return n >= 10 && name[8] == '.' && std::all_of(name, name + 8, ::isxdigit) &&
         std::all_of(name + 9, name + n, ::isdigit);
}

// True when `path` is a directory holding hashed names, as
// update-ca-certificates keeps /etc/ssl/certs.
bool hashedDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (hashedName(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The certificates of PEM text, each as its base64 body without white
// space: two blocks hold the same DER when these are equal (base64 has one
// encoding of given bytes, and every PEM writer uses it).
std::vector<std::string> certificateBodies(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> bodies;
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    std::string_view armoured = text.substr(at + kBegin.size(), end - at - kBegin.size());
    std::string body(armoured.size(), '\0');
    size_t n = 0;
    for (char c : armoured) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body[n++] = c;
    }
    body.resize(n);
    bodies.push_back(std::move(body));
    at = end + kEnd.size();
  }
  return bodies;
}

// The whole file at `path`; false when it cannot be read.
bool readFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    text->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text->size()) {
      ssize_t n = ::read(fd, text->data() + got, text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text->resize(got);
  }
  ::close(fd);
  return ok;
}

// Adds to `store` every certificate of the bundle `file` that `directory`
// does not hold. Only those are decoded and parsed: the rest is compared
// as text.
void addWhatTheDirectoryLacks(X509_STORE* store, const std::string& file,
                              const std::string& directory) {
  std::string text;
  if (!readFile(file, &text)) return;
  std::vector<std::string> bundle = certificateBodies(text);
  text = std::string();
  std::vector<std::pair<size_t, size_t>> byHash;  // a body's hash, its index in `bundle`
  for (size_t i = 0; i < bundle.size(); ++i) {
    byHash.emplace_back(std::hash<std::string>()(bundle[i]), i);
  }
  std::sort(byHash.begin(), byHash.end());
  std::vector<bool> held(bundle.size(), false);
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (!hashedName(entry->d_name)) continue;
      std::string anchor;
      if (!readFile(directory + "/" + entry->d_name, &anchor)) continue;
      for (const std::string& body : certificateBodies(anchor)) {
        size_t hash = std::hash<std::string>()(body);
        auto it = std::lower_bound(byHash.begin(), byHash.end(), std::make_pair(hash, size_t{0}));
        for (; it != byHash.end() && it->first == hash; ++it) {
          if (bundle[it->second] == body) held[it->second] = true;
        }
      }
    }
    ::closedir(dir);
  }
  for (size_t i = 0; i < bundle.size(); ++i) {
    if (held[i]) continue;
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < bundle[i].size(); at += 64) pem += bundle[i].substr(at, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) {
      X509_STORE_add_cert(store, cert);  // fails only for a duplicate
      X509_free(cert);
    }
    BIO_free(bio);
  }
}

}  // namespace

X509_STORE* TrustStore::read() const {
  std::string file = file_, directory = directory_;
  if (file.empty() && directory.empty()) {
    // The system's anchors, where libcurl would read them.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->age < CURLVERSION_THIRD) return nullptr;
    if (info->cainfo != nullptr) file = info->cainfo;
    if (info->capath != nullptr) directory = info->capath;
  }
  const bool hashed = !directory.empty() && hashedDirectory(directory);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool anchors = false;
  // The directory's looked up when a chain needs them, and kept.
  if (hashed && X509_STORE_load_locations(store, nullptr, directory.c_str()) == 1) {
    anchors = true;
    if (!file.empty()) addWhatTheDirectoryLacks(store, file, directory);
  } else if (!file.empty()) {
    anchors = X509_STORE_load_locations(store, file.c_str(), nullptr) == 1;
  }
  ERR_clear_error();
  if (!anchors) {
    X509_STORE_free(store);
    return nullptr;
  }
  // As libcurl sets them; set here once, so that its setting them again on
  // every connection changes nothing.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

X509_STORE* TrustStore::Acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (stale_ || store_ == nullptr || now - readAt_ >= maxAge_) {
    // A bundle being rewritten by a package upgrade may not read: the
    // anchors read before stay until one does.
    if (X509_STORE* fresh = read()) {
      if (store_ != nullptr) X509_STORE_free(store_);
      store_ = fresh;
      readAt_ = now;
      stale_ = false;
      ++reads_;
    }
  }
  if (store_ != nullptr) X509_STORE_up_ref(store_);
  return store_;
}

bool TrustStore::Due() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stale_ || store_ == nullptr || std::chrono::steady_clock::now() - readAt_ >= maxAge_;
}

void TrustStore::Reload() {
  std::lock_guard<std::mutex> lock(mu_);
  stale_ = true;
}

int TrustStore::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace vorla
