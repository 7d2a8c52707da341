/*
 * Runs an HTTP/1.1 server on loopback for tests, plain or over TLS, with certificates made on the
 * spot, and offers client-side socket and gzip helpers. The constructor binds and starts an accept
 * thread, which gives each accepted connection a thread of its own in serve(). That thread parses
 * a request, records it, runs a copy of the handler and plays out the reply with its delays and
 * faults. mu_ guards the state these threads share with the test, and cv_ announces both new
 * requests and shutdown. The destructor interrupts the connections, then joins the acceptor before
 * the connection threads.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "tests/support/form_decode.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

// The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F becomes
// where char is signed.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Codes not listed get a placeholder phrase, so a handler may reply with any number; HTTP clients
// go by the code, not the phrase.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// The first match in arrival order wins. A missing header and an empty one both give "", so use
// HasHeader() to tell them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

std::string HttpRequest::Path() const {
  std::string path = target;
  if (size_t scheme = path.find("://"); scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return path.substr(0, path.find('?'));
}

std::map<std::string, std::string> HttpRequest::Form() const { return DecodeForm(body); }

HttpReply HttpReply::Text(std::string body, int status) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// An empty `location` yields a redirect status with no Location header at all, which lets a test
// play a broken redirect.
HttpReply HttpReply::Redirect(int status, std::string location) {
  HttpReply reply;
  reply.status = status;
  if (!location.empty()) reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 31 is zlib's largest window, 15 bits, plus 16, which selects a gzip wrapper instead of a zlib
  // one.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below can
  // complete the stream; the string is then cut to what was written.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Compresses `size` zero bytes without ever holding them all: one 1 MiB block is fed again and
// again. For 2.5 MiB the rounds take 1, 1 and 0.5 MiB, and the last one passes Z_FINISH. A size of
// 0 still makes one round and gives a valid empty gzip stream.
std::string GzipZeros(size_t size) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t left = size;;) {
    size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean that zlib holds more output, so deflate is called again
    // until it leaves room to spare.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

namespace {

// A key pair and certificate; `issuer` null: self-signed.
X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, const std::string& altNames,
                      bool ca, bool expired, X509* issuer, EVP_PKEY* issuerKey) {
  // Atomic because certificates can be made from several threads at once. The process id is mixed
  // in so that processes running side by side start from different serials: pid 4321 begins at
  // 4321001.
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()) * 1000 + serial++);
  // An expired certificate was valid from two hours ago to one hour ago; a normal one from an hour
  // ago to a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -7200 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600 : 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"}};
  if (!altNames.empty()) exts.emplace_back(NID_subject_alt_name, altNames);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

// The test CAs of this process, by name, made when first asked for.
struct TestCa {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string file;
};
// Held by testCa() while it looks up or creates an entry, so two threads asking for one name share
// a single CA.
std::mutex testCasMu;
std::map<std::string, TestCa>& testCas() {
  static auto* cas = new std::map<std::string, TestCa>();  // lives as long as the process
  return *cas;
}
TempDir& testCaDir() {
  static TempDir dir;  // removed at exit
  return dir;
}

// Creates the CA on first use and returns the same one afterwards. The reference stays valid once
// the lock is released, since std::map does not move its elements and the map is never destroyed;
// a finished entry is not changed again. `name` becomes part of a file name, so it must be usable
// as one.
const TestCa& testCa(const std::string& name) {
  std::lock_guard<std::mutex> lock(testCasMu);
  TestCa& ca = testCas()[name];
  if (ca.cert == nullptr) {
    ca.key = EVP_EC_gen("P-256");
    // Named for its process too: anchors of one name from two processes
    // (two mock services, one bundle) would be taken for each other.
    ca.cert = makeCertificate(ca.key, "vorla test CA " + name + " " + std::to_string(::getpid()),
                              "", true, false, nullptr, nullptr);
    ca.file = testCaDir().path() + "/ca-" + name + ".pem";
    FILE* f = std::fopen(ca.file.c_str(), "w");
    PEM_write_X509(f, ca.cert);
    std::fclose(f);
  }
  return ca;
}

}  // namespace

std::string TestCaFile(const std::string& name) { return testCa(name).file; }

// Binds with port 0 so that the kernel picks a port, reads the choice back and closes the socket.
// Nothing reserves the port after that, so bind it soon.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t length = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  ::close(fd);
  return ntohs(in.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 if the connection fails.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds the client end to `source` before connecting, so that the server sees that address as its
// peer; the source port stays 0 for the kernel to choose. A colon in `address` selects IPv6, and
// `source` must be of the same family. The caller owns the descriptor returned; -1 means bind or
// connect failed.
int ConnectFrom(const std::string& source, const std::string& address, int port) {
  sockaddr_storage from{}, to{};
  socklen_t length = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&from);
    auto* b = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = b->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &a->sin6_addr);
    ::inet_pton(AF_INET6, address.c_str(), &b->sin6_addr);
    b->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&from);
    auto* b = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = b->sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a->sin_addr);
    ::inet_pton(AF_INET, address.c_str(), &b->sin_addr);
    b->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns what arrived before the peer closed or the time ran out, and `*closed` tells which. A
// read error, such as a reset, counts as closed too. The descriptor itself is left open for the
// caller.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string got;
  *closed = false;
  // One deadline covers all the reads: with a 500 ms timeout and data after 300 ms, the next poll
  // waits at most 200 ms, so a slow trickle cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
}

// Data that arrives in the meantime is read and dropped, since it would otherwise hide the close
// behind it.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  bool closed = false;
  ReadUntilClosed(fd, wait, &closed);
  return closed;
}

std::string TestCaPem(const std::string& name) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, testCa(name).cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so it is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// Gives the name under which OpenSSL looks a CA up in a certificate directory: eight hex digits of
// the subject hash, then ".0" for the first certificate with that hash. With the terminator that
// is 11 characters, within the 16 of the buffer.
std::string TestCaHashedName(const std::string& name) {
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(testCa(name).cert));
  return hashed;
}

// The server's TLS context: by default a self-signed certificate for
// 127.0.0.1, ::1 and localhost; else as HttpServerOptions say.
struct HttpServer::Tls {
  TempDir dir;
  SSL_CTX* ctx = nullptr;
  std::string caFile;

  explicit Tls(const HttpServerOptions& options) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert;
    // Without an issuer the certificate is its own CA, and its PEM file is what a client must
    // trust. With one, a leaf is signed by the named test CA and caFile points to that CA's file,
    // so servers naming the same issuer share one trust anchor.
    if (options.issuer.empty()) {
      cert = makeCertificate(key, "localhost", options.altNames, true, options.expired, nullptr,
                             nullptr);
      caFile = dir.path() + "/ca.pem";
      FILE* f = std::fopen(caFile.c_str(), "w");
      PEM_write_X509(f, cert);
      std::fclose(f);
    } else {
      const TestCa& ca = testCa(options.issuer);
      cert = makeCertificate(key, "localhost", options.altNames, false, options.expired, ca.cert,
                             ca.key);
      caFile = ca.file;
    }
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The keys are cut or zero-padded to the 80 bytes that OpenSSL expects here. Two servers given
    // the same string can resume each other's sessions.
    if (!options.ticketKeys.empty()) {
      std::string keys = options.ticketKeys;
      keys.resize(80, '\0');
      SSL_CTX_set_tlsext_ticket_keys(ctx, keys.data(), static_cast<long>(keys.size()));
    }
    // The context holds its own references to the certificate and key, so these are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS.
class HttpServer::Conn {
 public:
  // Takes ownership of both the descriptor and `ssl`, which is null for a plain connection.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() { Close(); }
  // The client's address as this end sees it, in text.
  std::string Peer() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char text[INET6_ADDRSTRLEN] = "";
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
    if (addr.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    }
    return text;
  }
  // Must succeed before the first Read or Write; a plain connection has nothing to negotiate.
  // Resumed() has its answer only after this.
  bool Handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
  bool Resumed() { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
  // Read and Write are called by the connection's own thread only.
  ssize_t Read(char* buf, size_t n) {
    // Both calls return a positive count for data and zero or less for an end or an error, so
    // callers need just one test.
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  // Loops because send may take only part of the data. MSG_NOSIGNAL covers plain sockets;
  // SSL_write has no such flag and relies on serve() blocking SIGPIPE.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the connection with a TCP reset.
  void Reset() {
    // Linger switched on with a time of zero makes close() drop unsent data and send a reset
    // instead of an orderly end, so it has to be set before Close().
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    // Taking the lock and setting fd_ to -1 keeps Interrupt() from shutting down a descriptor
    // number that the system has since given to something else. It also makes a second Close()
    // harmless, as happens after Reset().
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }
  // Wakes a blocked read or write from another thread; used when the
  // server stops.
  void Interrupt() {
    // Only shuts the socket down: closing it and freeing `ssl_` stay with the connection's thread,
    // which may be inside Read or Write at this moment.
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Orders Close() against Interrupt(). Read and Write go without it, or a blocked read would keep
  // Interrupt() waiting.
  std::mutex mu_;
  int fd_;
  SSL* ssl_;
};

HttpServer::HttpServer(Handler handler, bool tls, bool ipv6)
    : HttpServer(std::move(handler), [&] {
        HttpServerOptions options;
        options.tls = tls;
        options.ipv6 = ipv6;
        return options;
      }()) {}

HttpServer::HttpServer(Handler handler, const HttpServerOptions& options)
    : tls_(options.tls),
      ipv6_(options.ipv6),
      closeAfterReply_(options.closeAfterReply),
      address_(options.address),
      handler_(std::move(handler)) {
  if (tls_) {
    // The TLS context has to exist before the accept thread starts, since acceptLoop() makes its
    // SSL objects from it.
    tlsState_ = std::make_unique<Tls>(options);
    caFile_ = tlsState_->caFile;
  }
  listenFd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a server bind a fixed port again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!options.address.empty()) ::inet_pton(AF_INET, options.address.c_str(), &a->sin_addr);
    a->sin_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof *a;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because options.port may be 0, in which case the kernel chose the
  // port.
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, as the thread uses the members set above at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Setting stopping_ under mu_ leaves no gap: a connection is either already in conns_ and
// interrupted here, or acceptLoop() sees the flag and closes it. Notifying cv_ ends the pauses in
// serve(). A handler still running is waited for, so a test that holds one back must release it
// first.
HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& conn : conns_) conn->Interrupt();
    cv_.notify_all();
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before threads_ is walked, because the acceptor is what adds to that vector.
  acceptor_.join();
  ::close(listenFd_);
  for (std::thread& t : threads_) t.join();
}

// `path` is appended as it stands, so it should bring its own leading slash. For IPv6 the host is
// ::1, whatever address_ says.
std::string HttpServer::Url(std::string_view path) const {
  std::string host = ipv6_ ? "[::1]" : address_.empty() ? "127.0.0.1" : address_;
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) +
         std::string(path);
}

// Applies from the next request recorded; a request already being handled keeps the copy of the
// old handler that serve() took.
void HttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int HttpServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

int HttpServer::ResumedConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resumed_;
}

// Counts the requests since the server started, not since the call. A request is recorded before
// its handler runs, so this can return true while the reply is still held back.
bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Sleeps for `d` but wakes early when the server stops, and then returns false so that serve()
// gives up. New requests notify cv_ too; the predicate sends the wait back to sleep for those.
bool HttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept4 returns, so that checking stopping_ and registering the connection are
    // one step as the destructor sees it.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    // Without Nagle's algorithm the single bytes of a byteDelay reply go out as they are written
    // instead of being gathered up.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tlsState_->ctx);
      SSL_set_fd(ssl, fd);
    }
    // Shared between conns_ and the serving thread. Entries stay in conns_ until the server is
    // destroyed, so the destructor can call Interrupt() even on a connection that has ended.
    auto conn = std::make_shared<Conn>(fd, ssl);
    conns_.push_back(conn);
    int number = ++connections_;
    threads_.emplace_back([this, conn, number] { serve(conn, number); });
  }
}

void HttpServer::serve(std::shared_ptr<Conn> conn, int number) {
  // A client that gives up mid-handshake (a certificate it refuses) makes
  // OpenSSL's writes fail: with SIGPIPE blocked in this thread they fail
  // with EPIPE instead of ending the test's process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Closes the socket on each way out of serve(). Dropping the thread's shared_ptr would not do
  // it, as conns_ holds another, and the client would see no close until the server went away.
  struct Closer {
    Conn* conn;
    ~Closer() { conn->Close(); }
  } closer{conn.get()};
  if (!conn->Handshake()) return;
  if (conn->Resumed()) {
    std::lock_guard<std::mutex> lock(mu_);
    ++resumed_;
  }
  // Keeps bytes read past the end of one request, so that pipelined requests are served in turn.
  std::string pending;
  char buf[16384];
  for (;;) {
    // Read one request: the head, then a body of Content-Length bytes.
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn->Read(buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    HttpRequest request;
    request.connection = number;
    request.peer = conn->Peer();
    std::string_view head(pending.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // The target is what lies between the first and last space: in "GET /a HTTP/1.1" these are at
    // 3 and 6, giving two characters from 4, "/a".
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    request.method = std::string(requestLine.substr(0, sp1));
    request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    // lineEnd stands at the CRLF before the next header line, hence the steps of 2. The head
    // excludes the blank line, so the last header has no CRLF after it and ends the loop through
    // npos. Lines without a colon are skipped.
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      size_t next = head.find("\r\n", lineEnd + 2);
      std::string_view line =
          head.substr(lineEnd + 2,
                      next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      lineEnd = next;
    }
    size_t length =
        request.HasHeader("Content-Length") ? std::stoul(request.Header("Content-Length")) : 0;
    // The 4 is the CRLF CRLF itself. `head` and the views cut from it point into `pending`, so
    // this must follow the copying of the method, target and headers.
    pending.erase(0, headEnd + 4);
    while (pending.size() < length) {
      ssize_t n = conn->Read(buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    request.body = pending.substr(0, length);
    pending.erase(0, length);
    request.received = std::chrono::steady_clock::now();

    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      // Copied under the lock but called outside it, so a handler may block, or call Requests() or
      // SetHandler(), without stalling other connections or deadlocking.
      handler = handler_;
      cv_.notify_all();
    }
    HttpReply reply = handler(request);

    if (reply.delay.count() > 0 && !pause(reply.delay)) return;
    // These faults act before any byte of the reply is sent; kResetMidBody passes through here and
    // is played after the headers.
    switch (reply.fault) {
      case HttpReply::Fault::kReset:
        conn->Reset();
        return;
      case HttpReply::Fault::kCloseNoReply:
        return;
      case HttpReply::Fault::kNeverAnswer:
        // Stands in for never: the wait ends early when the server is destroyed.
        pause(std::chrono::hours(24));
        return;
      default:
        break;
    }
    std::string body = reply.gzip ? Gzip(reply.body) : reply.body;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      reasonPhrase(reply.status) + "\r\n" +
                      "Content-Length: " + std::to_string(body.size() + reply.fillBytes) + "\r\n";
    // `gzip` compresses the body here, while `rawGzip` only adds the header and sends the body as
    // given, for data that is already compressed or deliberately is not. Content-Length counts the
    // bytes as sent, fill included.
    if (reply.gzip || reply.rawGzip) out += "Content-Encoding: gzip\r\n";
    if (closeAfterReply_) out += "Connection: close\r\n";
    for (const auto& [key, value] : reply.headers) out += key + ": " + value + "\r\n";
    out += "\r\n";
    if (!conn->Write(out)) return;
    // The headers have promised the full length, so after half the body, 5 bytes of 10 say, the
    // client meets a reset in the middle of its read.
    if (reply.fault == HttpReply::Fault::kResetMidBody) {
      conn->Write(std::string_view(body).substr(0, body.size() / 2));
      conn->Reset();
      return;
    }
    // The pause comes before each byte, the first included: 100 bytes at 10 ms take at least a
    // second. Stopping the server cuts it short.
    if (reply.byteDelay.count() > 0) {
      for (char c : body) {
        if (!pause(reply.byteDelay) || !conn->Write(std::string_view(&c, 1))) return;
      }
    } else if (!conn->Write(body)) {
      return;
    }
    // Large bodies are sent from one block of at most 64 KiB, so memory stays small: 150000 bytes
    // go out as 65536, 65536 and 18928.
    std::string fill(std::min<size_t>(reply.fillBytes, 1 << 16), 'x');
    for (size_t left = reply.fillBytes; left > 0;) {
      size_t n = std::min(left, fill.size());
      if (!conn->Write(std::string_view(fill).substr(0, n))) return;
      left -= n;
    }
    // Returning closes the connection through `closer`; otherwise the loop reads the next request
    // from the same one.
    if (closeAfterReply_ || equalsIgnoreCase(request.Header("Connection"), "close")) return;
  }
}

}  // namespace testing_support
