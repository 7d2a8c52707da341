// The status server: HTTP/1.1 (or HTTPS, with a certificate) on one
// address, on a thread of its own (which drives libmicrohttpd, waiting in
// poll), answering five requests with what its owner gives: GET /health,
// GET /live, GET /status, POST /update and, when the owner routes it, GET
// /nic/update (HEAD too on the GET paths), whose answer may come later.
// It knows nothing of what the answers mean.
//
// Every answer is the owner's but these, in this order: a request line over
// kMaxRequestHead bytes gets 414, header fields over it 431; without a
// token, a Host that is not a loopback literal or "localhost" (any port)
// gets 421 and POST /update from another origin (an Origin field that is
// not this server's) 403; with a token, a request without
// "Authorization: Bearer TOKEN" (the scheme in any case) gets 401; another
// method on a known path 405 (with Allow); any other path 404. GET
// /nic/update carries credentials of its own: neither the token nor Host
// and Origin apply to it, and the owner's answer is all.
//
// What no client can do: hold a connection past kRequestDeadline without
// having sent its whole request and been answered (counted from the
// connection, then from each answer), however slowly it sends; stay silent
// for kRequestIdle (a request whose answer comes later waits for it, up to
// the owner's hold); have more than kMaxPerAddress connections open from one
// address (an IPv6 client's /64) that is not on this machine, nor more than
// kMaxWaitingPerAddress of them waiting for a request's head (its next
// connection replaces its oldest such one); take the last of the
// kMaxConnections slots unless it is on this machine (loopback, or the
// listen address itself: a local health check is always answered). When
// the slots a connection may take are all held, it replaces the connection
// that has waited longest for a request's head (one idle since an answer
// first), or is closed as soon as it is accepted when every one holds a
// request.
#ifndef VORLA_STATUS_SERVER_H_
#define VORLA_STATUS_SERVER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vorla/config.h"
#include "vorla/error.h"

struct MHD_Daemon;

namespace vorla {

inline constexpr size_t kMaxRequestHead = 8192;
// An idle time-out: a client that sends nothing for this long is dropped.
inline constexpr std::chrono::seconds kRequestIdle{5};
// A deadline: a request's whole head, from the connection (or the answer
// before), however it trickles.
inline constexpr std::chrono::seconds kRequestDeadline{5};
inline constexpr unsigned kMaxConnections = 16;
inline constexpr unsigned kMaxPerAddress = 4;
inline constexpr unsigned kMaxWaitingPerAddress = 2;

// What the limits count a client by, from its address's bytes (4 or 16):
// an IPv4 address, an IPv6 address's /64 (one host may hold all of one).
std::string ClientGroup(const std::string& key);

struct StatusReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  long retryAfter = 0;  // seconds, for a Retry-After field; 0: none
  // With 401: the WWW-Authenticate field; empty: "Bearer".
  std::string challenge = std::string();
};

// A reply given later, from any thread, at most once (a second Give, or one
// after the connection went, does nothing). Until then the connection waits
// and the server's thread serves others.
class LaterReply {
 public:
  virtual ~LaterReply() = default;
  virtual void Give(StatusReply reply) = 0;
};

// GET /nic/update as the owner reads it.
struct PushHttpRequest {
  // The query arguments, decoded; nullopt when not sent.
  std::optional<std::string> hostname, myip, myipv6;
  std::string authorization;  // the field's value
  bool hasAuthorization = false;
  std::string client;      // the peer's address: 4 or 16 bytes
  std::string clientText;  // the same as text
};

// The owner's answers; called on the server's thread, one at a time. They
// must not block for long: the server answers nobody meanwhile.
struct StatusRoutes {
  std::function<StatusReply()> health;
  std::function<StatusReply()> live;
  std::function<StatusReply()> status;
  std::function<StatusReply()> update;
  // GET /nic/update: the reply now, or nullopt when it comes through
  // `later`; given `holdTimeout` when none came within `hold`. Taken only
  // while `pushing` says so; otherwise (or not set) the path is as any
  // other unknown one.
  std::function<std::optional<StatusReply>(const PushHttpRequest&, std::shared_ptr<LaterReply>)>
      push;
  std::function<bool()> pushing = [] { return true; };
  std::chrono::milliseconds hold{60000};
  StatusReply holdTimeout{200, "911\n"};
};

// The certificate chain and private key (PEM text) the server speaks
// HTTPS with; both empty: plain HTTP.
struct StatusTls {
  std::string cert, key;
  bool operator==(const StatusTls&) const = default;
};

// Whether this build's server library speaks TLS.
bool StatusServerSpeaksTls();

class StatusServer {
 public:
  // `deadline`: a request's time, kRequestDeadline but in tests.
  explicit StatusServer(StatusRoutes routes, std::chrono::milliseconds deadline = kRequestDeadline);
  // Stops serving; connections in progress are closed.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on `at` (over TLS with `tls`) and starts the thread. The error
  // says why it cannot, without the address: "cannot listen there: Address
  // already in use".
  Error Start(const ListenAddress& at, const StatusTls& tls = StatusTls());
  // The token requests must carry from now on; empty: none.
  void SetToken(std::string token);
  // The port it listens on (the one the kernel chose when `at` said 0).
  int Port() const { return port_; }

  // What a request was, and the answer the server gives it. Safe from any
  // thread; `port` is the one the server listens on.
  struct Request {
    std::string method, path;
    std::string authorization;  // the field's value; empty when absent
    std::string host;           // the Host field; empty when absent
    std::string origin;         // the Origin field; empty when absent
    bool hasOrigin = false;
    size_t lineBytes = 0;    // the request line's length
    size_t headerBytes = 0;  // the header fields' ("NAME: VALUE\r\n" each)
  };
  StatusReply Answer(const Request& request, int port);

 private:
  friend struct StatusServerHooks;
  struct Client;
  struct Held;

  // The thread: polls the library's sockets, closes what is past its
  // deadline, and lets the library work, until `wake_` is written.
  void loop();
  // Shuts `client` down; the library closes it next.
  void cut(Client& client);
  // Cuts the connection accepted first of those waiting for a request's
  // head (of `group`, not on this machine, when given); false when none is.
  bool cutOldestWaiting(const std::string* group);

  StatusRoutes routes_;
  const std::chrono::milliseconds deadline_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  std::string listenKey_;  // the listen address as addressKey gives it
  int wake_ = -1;          // an eventfd that ends the thread
  int resume_ = -1;        // an eventfd that has it resume held connections
  std::thread thread_;
  // On the server's thread only: the open connections, and a count of the
  // times one began to wait for a head (accepted, or answered).
  std::map<const void*, std::unique_ptr<Client>> clients_;
  uint64_t accepted_ = 0;
  // The requests whose answer comes later, by the library's request context.
  std::map<void*, std::shared_ptr<Held>> held_;
  StatusTls tls_;  // kept while the library runs
  std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_STATUS_SERVER_H_
