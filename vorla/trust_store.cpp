// One parsed trust store for the process.
#include "vorla/trust_store.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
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

// The base64 bodies of the certificates in PEM text, as they are written
// (with their line breaks). Two of them hold the same DER when they are
// equal without white space: base64 has one encoding of given bytes, and
// every PEM writer uses it.
std::vector<std::string_view> certificateBodies(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string_view> bodies;
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    bodies.push_back(text.substr(at + kBegin.size(), end - at - kBegin.size()));
    at = end + kEnd.size();
  }
  return bodies;
}

// White space a PEM writer may put inside a body, as a table: the loops
// below run over the whole bundle at every read, and a call per character
// (which a build optimised for size makes of a small function) cost more
// than the rest of the read.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> space{};
  for (unsigned char c : {'\n', '\r', ' ', '\t'}) space[c] = true;
  return space;
}();

// A hash of `body` without its white space (FNV-1a).
uint64_t bodyHash(std::string_view body) {
  uint64_t hash = 14695981039346656037u;
  for (char c : body) {
    auto u = static_cast<unsigned char>(c);
    if (!kSpace[u]) hash = (hash ^ u) * 1099511628211u;
  }
  return hash;
}

// Whether `a` and `b` are equal but for white space. Bodies written alike
// (the same file in the bundle and the directory) are equal outright.
bool sameBody(std::string_view a, std::string_view b) {
  if (a == b) return true;
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && kSpace[static_cast<unsigned char>(a[i])]) ++i;
    while (j < b.size() && kSpace[static_cast<unsigned char>(b[j])]) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i++] != b[j++]) return false;
  }
}

// A file's bytes, mapped (so reading a large bundle grows no heap); empty
// when it cannot be read.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) text_ = std::string_view(static_cast<char*>(at), st.st_size);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (!text_.empty()) ::munmap(const_cast<char*>(text_.data()), text_.size());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The whole file `name` of the directory open as `dirFd` into `text` (whose
// room is reused); false when it cannot be read.
bool readInto(int dirFd, const char* name, std::string* text) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text->append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// Adds to `store` every certificate of the bundle `file` that `directory`
// does not hold. Only those are decoded and parsed: the rest is compared
// as text.
void addWhatTheDirectoryLacks(X509_STORE* store, const std::string& file,
                              const std::string& directory) {
  MappedFile bundleFile(file);
  std::vector<std::string_view> bundle = certificateBodies(bundleFile.text());
  std::vector<std::pair<uint64_t, size_t>> byHash;  // a body's hash, its index in `bundle`
  for (size_t i = 0; i < bundle.size(); ++i) byHash.emplace_back(bodyHash(bundle[i]), i);
  std::sort(byHash.begin(), byHash.end());
  std::vector<bool> held(bundle.size(), false);
  std::string anchor;  // one anchor file at a time
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (!hashedName(entry->d_name) || !readInto(::dirfd(dir), entry->d_name, &anchor)) {
        continue;
      }
      for (std::string_view body : certificateBodies(anchor)) {
        uint64_t hash = bodyHash(body);
        auto it = std::lower_bound(byHash.begin(), byHash.end(), std::make_pair(hash, size_t{0}));
        for (; it != byHash.end() && it->first == hash; ++it) {
          if (sameBody(bundle[it->second], body)) held[it->second] = true;
        }
      }
    }
    ::closedir(dir);
  }
  for (size_t i = 0; i < bundle.size(); ++i) {
    if (held[i]) continue;
    std::string pem =
        "-----BEGIN CERTIFICATE-----" + std::string(bundle[i]) + "-----END CERTIFICATE-----\n";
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

std::string TrustStore::MissingBundle() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (store_ != nullptr) return std::string();
  }
  std::string file = file_;
  if (file.empty() && directory_.empty()) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->age >= CURLVERSION_THIRD && info->cainfo != nullptr) file = info->cainfo;
  }
  return file.empty() ? std::string("(none)") : file;
}

int TrustStore::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace vorla
