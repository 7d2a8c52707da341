// One parsed trust store for the process.
#include "vorla/trust_store.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vorla {

TrustStore::TrustStore(std::string file, std::chrono::steady_clock::duration maxAge)
    : file_(std::move(file)), maxAge_(maxAge) {}

TrustStore::~TrustStore() {
  if (store_ != nullptr) X509_STORE_free(store_);
}

namespace {

// True when `path` is a directory holding OpenSSL's hashed names of
// anchors ("5ad8a5d6.0"), as update-ca-certificates keeps /etc/ssl/certs.
bool hashedDirectory(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    size_t n = std::strlen(name);
    if (n >= 10 && name[8] == '.' && std::all_of(name, name + 8, ::isxdigit) &&
        std::all_of(name + 9, name + n, ::isdigit)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

X509_STORE* TrustStore::read() const {
  const char* file = file_.empty() ? nullptr : file_.c_str();
  const char* directory = nullptr;
  if (file == nullptr) {
    // The system's anchors as libcurl would read them: its directory when
    // it is hashed (an anchor is then parsed only when a chain needs it,
    // and kept), else its bundle (all of them parsed at once).
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->age < CURLVERSION_THIRD) return nullptr;
    if (info->capath != nullptr && hashedDirectory(info->capath)) {
      directory = info->capath;
    } else if (info->cainfo != nullptr) {
      file = info->cainfo;
    } else {
      return nullptr;
    }
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_load_locations(store, file, directory) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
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

void TrustStore::Reload() {
  std::lock_guard<std::mutex> lock(mu_);
  stale_ = true;
}

int TrustStore::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace vorla
