/*
 * Drives the HTTP client through its two exchanges, the form POST and the public address lookup,
 * against servers whose lambda handlers pick a reply from the request target. Each result is
 * checked from two sides: the pair of value and error the client returns, and the requests or
 * connections the server recorded. The server's side matters most where something must not be
 * sent, since an error alone would not show whether the form had already left. Form encoding and
 * address parsing are tested directly, without a server. Most tests share one client across
 * several exchanges, so state it carries over, such as connections, TLS sessions or cookies, is
 * tested too.
 */
#include "vorla/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "tests/support/http_server.h"

namespace vorla {
namespace {

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::HttpServerOptions;
using testing_support::TestCaFile;

// Without a server the CA file stays unset, so a client made that way does not accept the test
// servers' certificates; VerifiesCertificates relies on this. The five seconds bound an exchange
// that hangs, and tests of the time limit itself set a shorter one.
HttpOptions FastOptions(const HttpServer* tlsServer = nullptr) {
  HttpOptions options;
  options.timeout = std::chrono::seconds(5);
  if (tlsServer != nullptr) options.caFile = tlsServer->caFile();
  return options;
}

TEST(EncodeForm, SortedKeysAndEscaping) {
  // The expected text has the keys sorted although the list gives them in another order, so the
  // encoded body does not depend on how the caller wrote the form.
  EXPECT_EQ("domain=example.org&format=json&login_token=12%2Cabc",
            EncodeForm({{"login_token", "12,abc"}, {"format", "json"}, {"domain", "example.org"}}));
  // The length 5 is needed: 域 is three bytes in UTF-8 (E5 9F 9F), then come a NUL and FF, and a
  // plain C string would end at the NUL. Escaping works byte by byte, so FF, which is not valid
  // UTF-8, still becomes %FF. A space turns into "+", hence a real plus must become %2B.
  EXPECT_EQ("a=AZaz09-_.~&b=+%2B%26%3D%25%2F&c=%E5%9F%9F%00%FF",
            EncodeForm({{"c", std::string("域\0\xFF", 5)}, {"b", " +&=%/"}, {"a", "AZaz09-_.~"}}));
  // Keys sort by unsigned byte value: Z (5A) before a (61) before C3. Keys are escaped like
  // values, and an empty value keeps its "=".
  EXPECT_EQ("Z=1&a=2&%C3%A9=", EncodeForm({{"a", "2"}, {"Z", "1"}, {"\xC3\xA9", ""}}));
  EXPECT_EQ("", EncodeForm({}));
}

// White space around the address is trimmed, including the ideographic space U+3000 (E3 80 80),
// but a byte order mark is not. An IPv4-mapped address comes out as plain IPv4. IPv6 is written in
// lower case with the first of two equally long zero runs shortened. Octets with leading zeros,
// ports and second addresses are refused. The literal with the byte order mark is split because a
// hex escape would otherwise swallow the digits that follow it.
TEST(ParseEchoReply, TrimsAndCanonicalises) {
  struct Case {
    const char* body;
    const char* ip;  // empty: "ip not found"
  } cases[] = {
      {"203.0.113.7\r\n", "203.0.113.7"},
      {"\xE3\x80\x80 10.1.2.3\t", "10.1.2.3"},
      {"203.0.113.010", ""},
      {"::FFFF:192.0.2.1\n", "192.0.2.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"", ""},
      {"<html><body>203.0.113.7</body></html>", ""},
      {"203.0.113.7:8080", ""},
      {"203.0.113.7 203.0.113.8", ""},
      {"\xEF\xBB\xBF"
       "203.0.113.7",
       ""},
  };
  for (const Case& c : cases) {
    auto [ip, err] = ParseEchoReply(c.body);
    EXPECT_EQ(c.ip, ip) << c.body;
    // `*c.ip == 0` is true when the expected address is the empty string, which marks a row that
    // must fail.
    EXPECT_EQ(*c.ip == 0 ? "ip not found" : "", err.message()) << c.body;
    EXPECT_EQ(*c.ip == 0, static_cast<bool>(err)) << c.body;
  }
}

// The status code plays no part: a 500 whose body is an address succeeds, while the 404 page fails
// because its text is no address.
TEST(GetPublicNetworkIp, ReadsTheBodyWhateverTheReply) {
  HttpServer server([](const HttpRequest& r) {
    if (r.target == "/plain") return HttpReply::Text("198.51.100.4\n");
    if (r.target == "/gzip") {
      HttpReply reply = HttpReply::Text("198.51.100.5\r\n");
      reply.gzip = true;
      return reply;
    }
    if (r.target == "/error") return HttpReply::Text("198.51.100.6", 500);
    if (r.target == "/large") {
      HttpReply reply = HttpReply::Text("198.51.100.7");
      // 102400 filler bytes. The lookup reports such a reply with the same "ip not found" as a
      // page without an address, not with an error about size.
      reply.fillBytes = 100 << 10;
      return reply;
    }
    return HttpReply::Text("<html>not found</html>", 404);
  });
  HttpClient client(FastOptions());
  struct Case {
    const char* path;
    const char* ip;
    const char* error;
  } cases[] = {
      {"/plain", "198.51.100.4", ""}, {"/gzip", "198.51.100.5", ""}, {"/error", "198.51.100.6", ""},
      {"/large", "", "ip not found"}, {"/html", "", "ip not found"},
  };
  for (const Case& c : cases) {
    auto [ip, err] = client.GetPublicNetworkIp(server.Url(c.path));
    EXPECT_EQ(c.ip, ip) << c.path;
    EXPECT_EQ(c.error, err.message()) << c.path;
  }
  std::vector<HttpRequest> requests = server.Requests();
  // One request per row of the table, in the table's order, so requests[0] is the one for /plain.
  // The assertion ends the test before an index into a shorter list.
  ASSERT_EQ(5u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("gzip", requests[0].Header("Accept-Encoding"));
  EXPECT_EQ(DefaultUserAgent(), requests[0].Header("User-Agent"));
  // The adjacent literals are joined at compile time, so VORLA_VERSION must be a macro that
  // expands to a string literal.
  EXPECT_EQ("vorla/" VORLA_VERSION " (vorla@example.org)", DefaultUserAgent());
}

TEST(PostFormRequest, SendsTheFormAsOneSizedBody) {
  HttpServer server([](const HttpRequest&) {
    HttpReply reply = HttpReply::Text("{\"ok\":1}");
    // Offered so that the second exchange would give away a client that stores cookies; the check
    // for a missing Cookie header below would mean little without it.
    reply.headers.emplace_back("Set-Cookie", "session=1");
    return reply;
  });
  HttpClient client(FastOptions());
  Form form = {{"login_token", "12,abc"}, {"format", "json"}, {"domain", "example.org"}};
  for (int i = 0; i < 2; ++i) {
    auto [body, err] = client.PostFormRequest(server.Url("/Record.List"), form);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ("{\"ok\":1}", body);
  }
  std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  for (const HttpRequest& r : requests) {
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ("/Record.List", r.target);
    EXPECT_EQ("domain=example.org&format=json&login_token=12%2Cabc", r.body);
    EXPECT_EQ("application/x-www-form-urlencoded", r.Header("Content-Type"));
    // The length must match the encoded form exactly, with neither chunked encoding nor an Expect
    // header beside it.
    EXPECT_EQ(std::to_string(r.body.size()), r.Header("Content-Length"));
    EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_FALSE(r.HasHeader("Cookie"));
    EXPECT_EQ("gzip", r.Header("Accept-Encoding"));
  }
}

TEST(PostFormRequest, Redirects) {
  // /r/N redirects N more times; /to/CODE redirects once with that code.
  HttpServer server([](const HttpRequest& r) {
    std::string path = r.Path();
    if (path.starts_with("/r/")) {
      // "/r/2" gives 2 and redirects to "/r/1", then "/r/0", which answers "end". So /r/10 costs
      // exactly the ten redirects allowed, and /r/11 is the first to exceed them.
      int left = std::stoi(path.substr(3));
      if (left == 0) return HttpReply::Text("end");
      return HttpReply::Redirect(302, "/r/" + std::to_string(left - 1));
    }
    if (path.starts_with("/to/")) return HttpReply::Redirect(std::stoi(path.substr(4)), "/final");
    if (path.starts_with("/bare/")) {
      HttpReply reply = HttpReply::Redirect(std::stoi(path.substr(6)), "");
      reply.body = "bare body";
      return reply;
    }
    // Echoes what arrived, so the table can tell how the redirect was repeated: "GET " with its
    // trailing space is a GET with an empty body, "POST a=1" a POST that kept its form.
    return HttpReply::Text(r.method + " " + r.body);
  });
  HttpClient client(FastOptions());
  Form form = {{"a", "1"}};
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  } cases[] = {
      {"/to/301", "GET ", ""},
      {"/to/302", "GET ", ""},
      {"/to/303", "GET ", ""},
      {"/to/307", "POST a=1", ""},
      {"/to/308", "POST a=1", ""},
      {"/r/10", "end", ""},
      {"/r/11", "", "Number of redirects hit maximum amount: Maximum (10) redirects followed"},
      {"/bare/301", "bare body", "redirect 301 without Location"},
      {"/bare/302", "bare body", "redirect 302 without Location"},
      {"/bare/303", "bare body", "redirect 303 without Location"},
      {"/bare/307", "bare body", ""},
      {"/bare/308", "bare body", ""},
  };
  for (const Case& c : cases) {
    auto [body, err] = client.PostFormRequest(server.Url(c.path), form);
    EXPECT_EQ(c.error, err.message()) << c.path;
    // An 'r' begins the "redirect 30x without Location" errors, where the reply's body is still
    // handed back beside the error. The message about too many redirects begins with 'N', and its
    // body is left unchecked.
    if (!err || *c.error == 'r') {
      EXPECT_EQ(c.body, body) << c.path;
    }
  }
  // The GET that repeats a redirected POST carries nothing that describes a body.
  int gets = 0;
  for (const HttpRequest& r : server.Requests()) {
    if (r.method != "GET") continue;
    // The /r/ chains also turn into GETs after their first 302. Their headers are checked below as
    // well, but they are not counted here.
    if (r.target == "/final") ++gets;
    EXPECT_FALSE(r.HasHeader("Content-Type")) << r.target;
    EXPECT_FALSE(r.HasHeader("Content-Length")) << r.target;
    EXPECT_EQ("", r.body);
  }
  // One each for 301, 302 and 303; 307 and 308 reach /final as POST.
  EXPECT_EQ(3, gets);
}

// The form holds the login token: it never follows a redirect to another
// scheme, host or port, while the echo lookup may change host but never
// leave https for http.
TEST(HttpClient, RedirectsKeepSecretsOnTheirOrigin) {
  HttpServer other([](const HttpRequest&) { return HttpReply::Text("198.51.100.8"); });
  HttpServer otherTls([](const HttpRequest&) { return HttpReply::Text("198.51.100.9"); },
                      /*tls=*/true);
  // The handler is built before its server has a port, so the number is filled in after
  // construction and before the first request. It is atomic because a handler may run on another
  // thread than the test's.
  std::atomic<int> selfPort{0};
  HttpServer server(
      [&](const HttpRequest& r) {
        std::string path = r.Path();
        if (path == "/other") return HttpReply::Redirect(307, other.Url("/x"));
        if (path == "/other-host") {  // same scheme and port, another host name
          return HttpReply::Redirect(308, "https://localhost:" + std::to_string(selfPort) + "/x");
        }
        if (path == "/same") return HttpReply::Redirect(307, "/final");
        return HttpReply::Text(r.method + " " + r.body);
      },
      /*tls=*/true);
  selfPort = server.port();
  HttpOptions options = FastOptions(&server);
  HttpClient client(options);
  Form form = {{"login_token", "12,secret"}};
  struct Case {
    std::string url;
    const char* body;
    const char* error;
  } cases[] = {
      {server.Url("/same"), "POST login_token=12%2Csecret", ""},
      {server.Url("/other"), "", "redirect to another origin refused: http://127.0.0.1"},
      {server.Url("/other-host"), "", "redirect to another origin refused: https://localhost"},
  };
  for (const Case& c : cases) {
    auto [body, err] = client.PostFormRequest(c.url, form);
    EXPECT_EQ(c.error, err.message()) << c.url;
    // A refused row checks the message alone, which names the scheme and host of the target but
    // not its port or path.
    if (!err) {
      EXPECT_EQ(c.body, body) << c.url;
    }
  }
  // The error alone would not prove that the form stayed at home; this shows that the redirect's
  // target was never asked.
  EXPECT_TRUE(other.Requests().empty());

  // The echo lookup: http to another host and on to https is followed;
  // https to http is not.
  HttpServer echo([&](const HttpRequest& r) {
    if (r.Path() == "/to-http") return HttpReply::Redirect(302, other.Url("/"));
    return HttpReply::Redirect(302, otherTls.Url("/"));
  });
  HttpServer tlsEcho([&](const HttpRequest&) { return HttpReply::Redirect(301, other.Url("/")); },
                     /*tls=*/true);
  // The lookup that moves to https ends at otherTls, so this client has to trust that server's CA.
  options.caFile = otherTls.caFile();
  HttpClient echoClient(options);
  auto [ip, err] = echoClient.GetPublicNetworkIp(echo.Url("/to-https"));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ("198.51.100.9", ip);
  auto [viaHttp, httpErr] = echoClient.GetPublicNetworkIp(echo.Url("/to-http"));
  EXPECT_FALSE(httpErr) << httpErr.message();
  EXPECT_EQ("198.51.100.8", viaHttp);
  // Trusting tlsEcho lets the handshake succeed, so what fails is the step down to http and not
  // the certificate.
  HttpOptions downgradeOptions = FastOptions(&tlsEcho);
  HttpClient downgradeClient(downgradeOptions);
  auto [none, refused] = downgradeClient.GetPublicNetworkIp(tlsEcho.Url("/"));
  EXPECT_EQ("redirect from https to http refused: http://127.0.0.1", refused.message());
  EXPECT_EQ("", none);
  // The one request is the http lookup's. Both the refused form above and the refused downgrade
  // would have raised the count.
  EXPECT_EQ(1u, other.Requests().size());
}

TEST(PostFormRequest, TimeLimitCoversTheWholeExchange) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply = HttpReply::Text("0123456789");
    if (r.target == "/stall") reply.fault = HttpReply::Fault::kNeverAnswer;
    // Ten bytes at 100 ms apiece take about a second, well over the 300 ms limit, yet no single
    // pause reaches it. A limit on idle time alone would let this reply through.
    if (r.target == "/slow") reply.byteDelay = std::chrono::milliseconds(100);
    return reply;
  });
  HttpOptions options = FastOptions();
  options.timeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  for (const char* path : {"/stall", "/slow"}) {
    auto [body, err] = client.PostFormRequest(server.Url(path), {});
    ASSERT_TRUE(err) << path;
    EXPECT_TRUE(err.message().starts_with("Timeout was reached")) << err.message();
  }
}

TEST(PostFormRequest, BodyBoundCountsDecompressedBytes) {
  // Made before any exchange starts its clock: compressing takes a while
  // under the sanitizers.
  const std::string bomb = testing_support::GzipZeros(size_t{64} << 20);
  HttpServer server([&bomb](const HttpRequest& r) {
    HttpReply reply;
    if (r.target == "/big") reply.fillBytes = 4 << 20;
    if (r.target == "/bomb") {
      reply.body = bomb;
      // The body is compressed already and must go out as it is.
      reply.rawGzip = true;
    }
    return reply;
  });
  HttpOptions options = FastOptions();
  // 1 << 20 is the 1048576 that the error message quotes.
  options.maxBodyBytes = 1 << 20;
  HttpClient client(options);
  for (const char* path : {"/big", "/bomb"}) {
    auto [body, err] = client.PostFormRequest(server.Url(path), {});
    EXPECT_EQ("reply body larger than 1048576 bytes", err.message()) << path;
  }
}

TEST(PostFormRequest, BrokenConnectionsAreErrorsOfThatExchangeOnly) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply = HttpReply::Text(std::string(100000, 'y'));
    if (r.target == "/reset") reply.fault = HttpReply::Fault::kReset;
    if (r.target == "/midbody") reply.fault = HttpReply::Fault::kResetMidBody;
    if (r.target == "/close") reply.fault = HttpReply::Fault::kCloseNoReply;
    return reply;
  });
  HttpClient client(FastOptions());
  for (const char* path : {"/reset", "/midbody", "/close"}) {
    auto [body, err] = client.PostFormRequest(server.Url(path), {{"k", "v"}});
    EXPECT_TRUE(err) << path;
    // The same client goes on after each broken connection, and must neither reuse the dead one
    // nor carry its error into the next exchange.
    auto [ok, okErr] = client.PostFormRequest(server.Url("/fine"), {{"k", "v"}});
    EXPECT_FALSE(okErr) << path << ": " << okErr.message();
    EXPECT_EQ(100000u, ok.size());
  }
}

TEST(PostFormRequest, VerifiesCertificates) {
  HttpServer server([](const HttpRequest&) { return HttpReply::Text("secure"); }, /*tls=*/true);
  HttpClient trusting(FastOptions(&server));
  auto [body, err] = trusting.PostFormRequest(server.Url("/"), {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ("secure", body);

  HttpClient untrusting(FastOptions());
  auto [none, refused] = untrusting.PostFormRequest(server.Url("/"), {});
  EXPECT_TRUE(refused);
  // The one request is the trusting client's: the other gave up before sending its form.
  EXPECT_EQ(1u, server.Requests().size());
}

// Every TLS connection is verified against one trust store, read when the
// first one needs it (and again after a reload); a new connection to a host
// and port it has talked to resumes its session. What fails verification
// keeps failing once sessions are cached: every server below could resume
// the first one's sessions (the same ticket keys), so a session offered
// anywhere but where it was made would pass unverified; and a server on the
// first one's port that cannot resume must present a certificate that
// verifies.
TEST(HttpClient, TlsSessionsAndTrust) {
  auto ok = [](const HttpRequest&) { return HttpReply::Text("ok"); };
  const std::string keys(80, 'k');
  // A TLS server whose certificate `issuer` signed ("" self-signed).
  auto tls = [&](const std::string& issuer) {
    HttpServerOptions o;
    o.tls = true;
    o.issuer = issuer;
    o.ticketKeys = keys;
    return o;
  };
  HttpServerOptions good = tls("good");
  // Makes each exchange open a new connection. With a connection kept open there would be one
  // handshake and nothing to resume.
  good.closeAfterReply = true;
  // Held by pointer so that it can be destroyed halfway through the test, which frees its port for
  // the impostor.
  auto server = std::make_unique<HttpServer>(ok, good);
  HttpOptions options = FastOptions();
  options.caFile = TestCaFile("good");
  HttpClient client(options);
  HttpServer plain(ok);  // a plain exchange needs no anchors: none are read
  EXPECT_FALSE(client.PostFormRequest(plain.Url("/"), {}).second);
  EXPECT_EQ(0, client.TrustStoreReads());
  for (int i = 0; i < 3; ++i) {
    auto [body, err] = client.PostFormRequest(server->Url("/"), {});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ("ok", body);
  }
  EXPECT_EQ(3, server->Connections());  // the server closes after each reply
  // The first of the three connections makes the session, and the other two resume it.
  EXPECT_EQ(2, server->ResumedConnections());
  EXPECT_EQ(1, client.TrustStoreReads());

  HttpServerOptions otherName = tls("good"), expired = tls("good");
  otherName.altNames = "DNS:elsewhere.example";
  expired.expired = true;
  struct Case {
    const char* what;
    HttpServerOptions options;
  } cases[] = {
      {"another CA", tls("other")},
      {"another name", otherName},
      {"expired", expired},
      {"self-signed", tls("")},
  };
  for (const Case& c : cases) {
    HttpServer bad(ok, c.options);
    auto [body, err] = client.PostFormRequest(bad.Url("/"), {});
    EXPECT_TRUE(err) << c.what;
    // The wording depends on the kind of failure, so either word will do; what this rules out is
    // an error of another sort, such as a timeout.
    EXPECT_TRUE(err.message().find("certificate") != std::string::npos ||
                err.message().find("SSL") != std::string::npos)
        << c.what << ": " << err.message();
    EXPECT_TRUE(bad.Requests().empty()) << c.what;
    // These servers hold the same ticket keys and could accept the first server's session, so zero
    // shows that none was resumed with them.
    EXPECT_EQ(0, bad.ResumedConnections()) << c.what;
  }

  // The first server's port, now served by one that cannot resume its
  // sessions (other ticket keys), with another CA's certificate.
  HttpServerOptions impostorOptions = tls("other");
  // The port must be read before the reset, which leaves the pointer null, and the impostor can
  // take it only after the reset has closed the first server.
  impostorOptions.port = server->port();
  impostorOptions.ticketKeys.clear();
  server.reset();
  HttpServer impostor(ok, impostorOptions);
  auto [none, refused] = client.PostFormRequest(impostor.Url("/"), {});
  EXPECT_TRUE(refused);
  EXPECT_TRUE(impostor.Requests().empty());

  client.ReloadTrustStore();
  HttpServer again(ok, good);
  EXPECT_FALSE(client.PostFormRequest(again.Url("/"), {}).second);
  // One read before the reload and one after it, the second for the connection just made.
  EXPECT_EQ(2, client.TrustStoreReads());
}

TEST(HttpClient, ReusesOneConnectionForSequentialExchanges) {
  HttpServer server([](const HttpRequest&) { return HttpReply::Text("{}"); }, /*tls=*/true);
  HttpClient client(FastOptions(&server));
  for (int i = 0; i < 100; ++i) {
    auto [body, err] = client.PostFormRequest(server.Url("/Record.List"), {{"i", "1"}});
    ASSERT_FALSE(err) << err.message();
  }
  // A hundred exchanges over one TLS connection, as this server does not close after its reply.
  EXPECT_EQ(1, server.Connections());
}

TEST(HttpClient, TakesTheProxyFromTheEnvironment) {
  HttpServer proxy([](const HttpRequest&) { return HttpReply::Text("192.0.2.9\n"); });
  ::setenv("http_proxy", proxy.Url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  HttpClient client(FastOptions());
  auto [ip, err] = client.GetPublicNetworkIp("http://127.0.0.2:9/");
  ::unsetenv("http_proxy");
  // The checks wait until the variable is gone: a failing ASSERT leaves the test at once, and the
  // proxy would then stay set for later tests in this process.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ("192.0.2.9", ip);
  ASSERT_EQ(1u, proxy.Requests().size());
  // A client sends the whole URL as the target only to a proxy; a server asked directly would see
  // "/".
  EXPECT_EQ("http://127.0.0.2:9/", proxy.Requests()[0].target);
}

}  // namespace
}  // namespace vorla
