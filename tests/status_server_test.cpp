// The status server's own answers: the head limits, the Host and Origin
// rules without a token, the token (its scheme in any case), the routes.
#include "vorla/status_server.h"

#include <gtest/gtest.h>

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
