// The status server's own answers: the head limits, the Host and Origin
// rules without a token, the token (its scheme in any case), the routes,
// and answers held for later.
#include "vorla/status_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/http_server.h"
#include "vorla/address.h"

namespace vorla {
namespace {

constexpr int kPort = 8053;

class StatusServerTest : public ::testing::Test {
 protected:
  StatusServerTest() : server_(Routes()) {}

  static StatusRoutes Routes() {
    StatusRoutes routes;
    routes.health = [] { return StatusReply{200, "health\n"}; };
    routes.live = [] { return StatusReply{200, "live\n"}; };
    routes.status = [] { return StatusReply{200, "status\n"}; };
    routes.update = [] { return StatusReply{202, "update\n"}; };
    return routes;
  }
  int Status(const std::string& method, const std::string& path, const std::string& host,
             const char* origin = nullptr, const std::string& authorization = "") {
    StatusServer::Request request;
    request.method = method;
    request.path = path;
    request.host = host;
    request.hasOrigin = origin != nullptr;
    request.origin = origin != nullptr ? origin : "";
    request.authorization = authorization;
    return server_.Answer(request, kPort).status;
  }

  StatusServer server_;
};

// Without a token the server is on loopback: only names of this machine
// reach it (no DNS rebinding), and no other origin may ask for a pass.
TEST_F(StatusServerTest, WithoutATokenHostAndOriginMustBeThisMachine) {
  const struct {
    const char* host;
    int status;
  } hosts[] = {
      {"127.0.0.1:8053", 200},
      {"127.0.0.1", 200},
      {"127.1.2.3:1", 200},
      {"[::1]:8053", 200},
      {"[::1]", 200},
      {"localhost:8053", 200},
      {"LocalHost", 200},
      {"", 200},  // HTTP/1.0 without Host
      {"evil.example", 421},
      {"evil.example:8053", 421},
      {"127.0.0.1.nip.io", 421},
      {"localhost.evil", 421},
      {"192.0.2.1:8053", 421},
      {"[::2]:8053", 421},
      {"::1", 421},
      {"[127.0.0.1]", 421},
      {"127.0.0.1:", 421},
      {"127.0.0.1:x", 421},
      {"127.0.0.1:99999", 421},
      {"[::1]x", 421},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(h.status, Status("GET", "/health", h.host)) << h.host;
  }
  const struct {
    const char* origin;
    int status;
  } origins[] = {
      {nullptr, 202},
      {"http://127.0.0.1:8053", 202},
      {"http://localhost:8053", 202},
      {"http://[::1]:8053", 202},
      {"http://evil.example", 403},
      {"http://localhost:3000", 403},  // another origin on this machine
      {"https://127.0.0.1:8053", 403},
      {"http://127.0.0.1", 403},  // port 80
      {"null", 403},
      {"", 403},
  };
  for (const auto& o : origins) {
    EXPECT_EQ(o.status, Status("POST", "/update", "127.0.0.1:8053", o.origin))
        << (o.origin ? o.origin : "(none)");
  }
  // A page elsewhere may read nothing, but GET requests carry no Origin rule.
  EXPECT_EQ(200, Status("GET", "/status", "127.0.0.1:8053", "http://evil.example"));
}

// With a token, the token decides: any Host, any Origin, the scheme in any
// case, never a wrong or missing token.
TEST_F(StatusServerTest, WithATokenTheTokenDecides) {
  const std::string token = "s3cret-token-0123456789";
  server_.SetToken(token);
  const struct {
    std::string authorization;
    int status;
  } cases[] = {
      {"Bearer " + token, 200},  {"bearer " + token, 200},
      {"BEARER  " + token, 200}, {"Bearer " + token + "x", 401},
      {"Basic " + token, 401},   {token, 401},
      {"Bearer", 401},           {"", 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, Status("GET", "/health", "evil.example", nullptr, c.authorization))
        << c.authorization;
  }
  EXPECT_EQ(202, Status("POST", "/update", "vorla.lan", "http://evil.example", "Bearer " + token));
}

TEST_F(StatusServerTest, RoutesAndLimits) {
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/health", 200}, {"HEAD", "/live", 200},   {"GET", "/live", 200},
      {"GET", "/status", 200}, {"POST", "/update", 202}, {"POST", "/live", 405},
      {"GET", "/update", 405}, {"GET", "/", 404},        {"GET", "/live/x", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, Status(c.method, c.path, "localhost")) << c.method << " " << c.path;
  }
  StatusServer::Request request;
  request.method = "GET";
  request.path = "/health";
  request.host = "evil.example";  // the limits come first
  request.lineBytes = kMaxRequestHead + 1;
  EXPECT_EQ(414, server_.Answer(request, kPort).status);
  request.lineBytes = kMaxRequestHead;
  request.headerBytes = kMaxRequestHead + 1;
  EXPECT_EQ(431, server_.Answer(request, kPort).status);
}

}  // namespace
}  // namespace vorla

namespace vorla {
namespace {

// What the server at 127.0.0.1:`port` answers to GET `target`: the whole
// bytes it sent until it closed or 10 s passed.
std::string Fetch(int port, const std::string& target) {
  int fd = testing_support::ConnectLoopback(port);
  if (fd < 0) return "refused";
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A push's answer may come later, from another thread; one that does not
// come is the hold's timeout; a server stopped while it holds one answers
// it so (the library may not stop with a connection suspended).
TEST(StatusServerHold, LaterRepliesAndTheHoldsEnd) {
  std::mutex mu;
  std::vector<std::shared_ptr<LaterReply>> held;
  StatusRoutes routes;
  routes.push = [&](const PushHttpRequest& request,
                    std::shared_ptr<LaterReply> later) -> std::optional<StatusReply> {
    if (request.hostname == std::optional<std::string>("now")) return StatusReply{200, "now\n"};
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::move(later));
    return std::nullopt;
  };
  routes.hold = std::chrono::milliseconds(300);
  std::atomic<bool> taking{false};
  routes.pushing = [&taking] { return taking.load(); };
  auto server = std::make_unique<StatusServer>(routes, std::chrono::milliseconds(100));
  ListenAddress at;
  at.ip = *ParseIp("127.0.0.1");
  ASSERT_FALSE(server->Start(at));
  const int port = server->Port();

  // While the owner takes no pushes, the path is as any unknown one.
  EXPECT_EQ(0u, Fetch(port, "/nic/update?hostname=now").find("HTTP/1.1 404"));
  taking = true;
  EXPECT_NE(std::string::npos, Fetch(port, "/nic/update?hostname=now").find("\r\n\r\nnow\n"));
  // Given from another thread after the server's request deadline (100 ms):
  // a held request is not cut.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(mu);
    held.front()->Give(StatusReply{200, "later\n"});
    held.front()->Give(StatusReply{200, "twice\n"});  // nothing
  });
  EXPECT_NE(std::string::npos, Fetch(port, "/nic/update?hostname=later").find("\r\n\r\nlater\n"));
  giver.join();
  // Never given: the hold's timeout.
  EXPECT_NE(std::string::npos, Fetch(port, "/nic/update?hostname=never").find("\r\n\r\n911\n"));
  // A client that gives up while held: its hold ends, the server serves on.
  {
    int fd = testing_support::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    std::string request = "GET /nic/update?hostname=gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (held.size() == 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_NE(std::string::npos, Fetch(port, "/nic/update?hostname=now").find("\r\n\r\nnow\n"));
  }
  // Stopped while holding one.
  std::string stopped;
  std::thread client([&] { stopped = Fetch(port, "/nic/update?hostname=stop"); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (held.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server.reset();
  client.join();
  EXPECT_TRUE(stopped.empty() || stopped.find("911") != std::string::npos) << stopped;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& later : held) later->Give(StatusReply{200, "after\n"});  // the server is gone
}

}  // namespace
}  // namespace vorla
