// The status server: HTTP/1.1 on one address, on a thread of its own
// (libmicrohttpd's, waiting in poll), answering three requests with what
// its owner gives: GET /health, GET /status and POST /update (HEAD too on
// the first two). It knows nothing of what the answers mean.
//
// Every answer is the owner's but these: with a token set, a request
// without "Authorization: Bearer TOKEN" gets 401; a request line over
// kMaxRequestHead bytes 414 and header fields over it 431; another method
// on a known path 405 (with Allow); any other path 404. A client that
// sends nothing for kRequestIdle is dropped; beyond kMaxConnections open
// at once, a new connection is closed as soon as it is accepted.
#ifndef VORLA_STATUS_SERVER_H_
#define VORLA_STATUS_SERVER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "vorla/config.h"
#include "vorla/error.h"

struct MHD_Daemon;

namespace vorla {

inline constexpr size_t kMaxRequestHead = 8192;
inline constexpr std::chrono::seconds kRequestIdle{5};
inline constexpr unsigned kMaxConnections = 16;

struct StatusReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  long retryAfter = 0;  // seconds, for a Retry-After field; 0: none
};

// The owner's answers; called on the server's thread, one at a time. They
// must not block for long: the server answers nobody meanwhile.
struct StatusRoutes {
  std::function<StatusReply()> health;
  std::function<StatusReply()> status;
  std::function<StatusReply()> update;
};

class StatusServer {
 public:
  explicit StatusServer(StatusRoutes routes);
  // Stops serving; connections in progress are closed.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on `at` and starts the thread. The error says why it cannot,
  // without the address: "cannot listen there: Address already in use".
  Error Start(const ListenAddress& at);
  // The token requests must carry from now on; empty: none.
  void SetToken(std::string token);

  // What a request was, and the answer the server gives it.
  struct Request {
    std::string method, path;
    std::string authorization;  // the field's value; empty when absent
    size_t lineBytes = 0;       // the request line's length
    size_t headerBytes = 0;     // the header fields' ("NAME: VALUE\r\n" each)
  };
  StatusReply Answer(const Request& request);

 private:
  friend struct StatusServerHooks;

  StatusRoutes routes_;
  MHD_Daemon* daemon_ = nullptr;
  unsigned connections_ = 0;  // open now; on the server's thread only
  std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_STATUS_SERVER_H_
