// What a client can send the status server: the input's bytes go over a
// loopback connection to a running StatusServer, as libmicrohttpd reads
// them from the network, and the answer is read to the connection's end.
// The first byte chooses the server: one without a token (the Host and
// Origin rules, and routers' pushes through the real gate and query rules,
// answered at once or held to the hold's end), or one with a token. Asserted of every answer: it is
// one of the statuses the server gives; vorla's own answers carry "Cache-Control: no-store"; the
// server with a token lets nothing through to a route without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorla/address.h"
#include "vorla/clock.h"
#include "vorla/push_gate.h"
#include "vorla/status_server.h"

namespace {

constexpr char kToken[] = "fuzz-token-0123456789";

void require(bool holds) {
  if (!holds) std::abort();
}

// The push gate, made anew for each input: what one input's wrong
// passwords did (barring 127.0.0.1 for ten minutes) must not keep every
// later input from the query's rules.
std::mutex gateMu;
std::unique_ptr<vorla::PushGate> gate;  // guarded by gateMu

void newGate() {
  auto made = std::make_unique<vorla::PushGate>(vorla::SystemClock());
  made->Configure("vorla", "fuzz-password-0123456789");
  std::lock_guard<std::mutex> lock(gateMu);
  gate = std::move(made);
}

// Pushes: admitted by the gate (user "vorla", password
// "fuzz-password-0123456789"), read by the query's rules; an odd number of
// names is answered at once, an even one held until the hold ends.
std::optional<vorla::StatusReply> push(const vorla::PushHttpRequest& request,
                                       std::shared_ptr<vorla::LaterReply>) {
  {
    std::lock_guard<std::mutex> lock(gateMu);
    if (auto refused =
            gate->Admit(request.client, request.authorization, request.hasAuthorization)) {
      return refused;
    }
  }
  auto text = [](const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
  };
  auto [query, answer] =
      vorla::ParsePushQuery(text(request.hostname), text(request.myip), text(request.myipv6));
  if (answer) return answer;
  if (query.names.size() % 2 == 1) return vorla::StatusReply{200, "nochg\n"};
  return std::nullopt;
}

std::unique_ptr<vorla::StatusServer> serve(const std::string& token) {
  vorla::StatusRoutes routes;
  if (token.empty()) {
    routes.push = push;
    routes.hold = std::chrono::milliseconds(30);
  }
  routes.health = [] { return vorla::StatusReply{200, "ok\n"}; };
  routes.live = [] { return vorla::StatusReply{503, "no pass completed for 91 seconds\n"}; };
  routes.status = [] { return vorla::StatusReply{200, "{}\n", "application/json"}; };
  routes.update = [] { return vorla::StatusReply{429, "too soon\n", "text/plain", 7}; };
  // A client that stops short of a whole request is cut off after 20 ms,
  // not 5 s: what a slow client meets, sooner.
  auto server = std::make_unique<vorla::StatusServer>(routes, std::chrono::milliseconds(20));
  server->SetToken(token);
  vorla::ListenAddress at;
  at.ip = *vorla::ParseIp("127.0.0.1");
  at.port = 0;  // any free port
  if (server->Start(at)) std::abort();
  return server;
}

// Sends `bytes` to 127.0.0.1:`port`, ends the sending side, and returns all
// the server sent until it closed.
std::string exchange(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
  std::string got;
  size_t sent = 0;
  bool open = true;
  while (open) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10000) <= 0) break;  // the server's deadline is 5 s
    if ((p.revents & POLLOUT) && sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n <= 0) sent = bytes.size();
      if (sent == bytes.size()) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) open = false;
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    if (bytes.empty() && sent == 0) {
      ::shutdown(fd, SHUT_WR);
      sent = 1;
    }
  }
  ::close(fd);
  return got;
}

bool ours(int status) {
  switch (status) {
    case 200:
    case 202:
    case 401:
    case 403:
    case 404:
    case 405:
    case 414:
    case 421:
    case 429:
    case 431:
    case 503:
      return true;
    default:
      return false;
  }
}

// Every answer in `got`: its status is the server's, and vorla's own carry
// Cache-Control: no-store; `guarded`: none lets a request through to a
// route unless it sent the token.
void checkAnswers(std::string_view got, std::string_view sent, bool guarded) {
  for (size_t at = got.find("HTTP/1."); at != std::string_view::npos;
       at = got.find("HTTP/1.", at + 1)) {
    if (at + 12 > got.size() || got[at + 8] != ' ') continue;
    int status = std::atoi(std::string(got.substr(at + 9, 3)).c_str());
    require(ours(status) || status == 400 || status == 413 || status == 500 || status == 505 ||
            status == 501);
    size_t end = got.find("\r\n\r\n", at);
    std::string_view head = got.substr(at, end == std::string_view::npos ? end : end - at);
    if (ours(status)) require(head.find("Cache-Control: no-store") != std::string_view::npos);
    bool routed = status == 200 || status == 202 || status == 429 || status == 503 ||
                  status == 404 || status == 405;
    if (guarded && routed) require(sent.find(kToken) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<vorla::StatusServer> open = serve("");
  static std::unique_ptr<vorla::StatusServer> guarded = serve(kToken);
  if (size == 0) return 0;
  newGate();
  const bool withToken = (data[0] & 1) != 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  vorla::StatusServer& server = withToken ? *guarded : *open;
  std::string got = exchange(server.Port(), bytes);
  checkAnswers(got, bytes, withToken);
  return 0;
}
