// A scriptable HTTP/1.1 server on loopback for tests, plain or over TLS with
// a certificate made when it starts.
//
// Each request is passed to the handler, which returns the reply to give,
// including faults: a delay, a slow body, a reset, a close without reply, a
// gzip body, a body larger than memory would like. Every request is recorded
// as it arrived. Connections are kept alive, so a test can count them.
#ifndef TESTS_SUPPORT_HTTP_SERVER_H_
#define TESTS_SUPPORT_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;  // as written in the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;                              // which accepted connection carried it, from 1
  std::string peer;                                // the client's address as the server sees it
  std::chrono::steady_clock::time_point received;  // when it was read whole

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The path of the target, without the query.
  std::string Path() const;
  // The body read as an urlencoded form.
  std::map<std::string, std::string> Form() const;
};

struct HttpReply {
  enum class Fault {
    kNone,
    kReset,         // reset the connection instead of replying
    kResetMidBody,  // send the headers and half the body, then reset
    kCloseNoReply,  // close the connection without a reply
    kNeverAnswer,   // keep the connection open and silent until the server stops
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Appended to `body`: this many more bytes of 'x', streamed.
  size_t fillBytes = 0;
  // Send `body` gzip-compressed with Content-Encoding: gzip.
  bool gzip = false;
  // Send `body` as it is but declare Content-Encoding: gzip (a prepared
  // compressed body).
  bool rawGzip = false;
  std::chrono::milliseconds delay{0};      // before the status line
  std::chrono::milliseconds byteDelay{0};  // between body bytes
  Fault fault = Fault::kNone;

  static HttpReply Text(std::string body, int status = 200);
  static HttpReply Redirect(int status, std::string location);
};

// gzip-compresses `data`.
std::string Gzip(std::string_view data);
// A gzip stream of `size` zero bytes, made without holding them in memory:
// a small body that inflates without end.
std::string GzipZeros(size_t size);

// The PEM file of a test certificate authority of this process, made when
// first asked for; servers with `issuer` NAME present certificates it
// signed.
std::string TestCaFile(const std::string& name);
// A port of 127.0.0.1 that nothing listens on now.
int FreeLoopbackPort();
// A connection to 127.0.0.1:`port` (SOCK_CLOEXEC); -1 when refused.
int ConnectLoopback(int port);
// A connection from `source` to `address`:`port` (both IPv4, or both
// IPv6), SOCK_CLOEXEC; -1 when refused.
int ConnectFrom(const std::string& source, const std::string& address, int port);
// Everything the server sends on `fd` until it closes it, or until
// `timeout`; `*closed` says whether it closed.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed);
// Whether the server closed `fd` within `wait` (reading what it sent).
bool ClosedWithin(int fd, std::chrono::milliseconds wait);
// Its certificate as PEM text, and the name OpenSSL's hashed lookup finds
// it under in a directory ("5ad8a5d6.0").
std::string TestCaPem(const std::string& name);
std::string TestCaHashedName(const std::string& name);

struct HttpServerOptions {
  bool tls = false;
  bool ipv6 = false;             // ::1 instead of 127.0.0.1
  int port = 0;                  // 0: an ephemeral one
  std::string address;           // an IPv4 address to listen on instead of 127.0.0.1
  bool closeAfterReply = false;  // "Connection: close" on every reply, as many echo services do
  // With TLS: the certificate. Self-signed (its own trust anchor) unless
  // `issuer` names a test CA; for `altNames`; expired an hour ago when
  // `expired`.
  std::string issuer;
  std::string altNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
  bool expired = false;
  // The keys of its session tickets (up to 80 bytes); servers with the
  // same keys resume each other's sessions. Random when empty.
  std::string ticketKeys;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Starts listening on an ephemeral port of 127.0.0.1 (or ::1 when `ipv6`).
  explicit HttpServer(Handler handler, bool tls = false, bool ipv6 = false);
  HttpServer(Handler handler, const HttpServerOptions& options);
  // Stops at once: ends delays and stalls, closes every connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT" + path (https for TLS).
  std::string Url(std::string_view path = "/") const;
  int port() const { return port_; }
  // With TLS: the PEM file of the certificate's trust anchor (the
  // self-signed certificate itself, or its test CA).
  const std::string& caFile() const { return caFile_; }
  void SetHandler(Handler handler);

  std::vector<HttpRequest> Requests() const;
  int Connections() const;
  // Of them, the TLS connections that resumed an earlier session.
  int ResumedConnections() const;
  // Waits until at least `n` requests have arrived; true when they have.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Tls;
  class Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn, int number);
  // Waits `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  bool tls_;
  bool ipv6_;
  bool closeAfterReply_ = false;
  std::string address_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string caFile_;
  std::unique_ptr<Tls> tlsState_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
  int resumed_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HTTP_SERVER_H_
