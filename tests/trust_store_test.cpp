#include "vorla/trust_store.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "vorla/http.h"

namespace vorla {
namespace {

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::HttpServerOptions;
using testing_support::TestCaFile;

std::string Pem(const std::string& ca) { return testing_support::TestCaPem(ca); }
std::string HashedName(const std::string& ca) { return testing_support::TestCaHashedName(ca); }

// The anchors are read once, again when asked to or once `maxAge` has
// passed; a file that cannot be read then leaves the anchors read before.
TEST(TrustStore, ReadsOnceUntilReloadedOrOld) {
  testing_support::TempDir dir;
  std::string file = dir.Write("anchors.pem", Pem("store"));
  TrustStore store(file, "");
  for (int i = 0; i < 3; ++i) {
    X509_STORE* s = store.Acquire();
    ASSERT_NE(nullptr, s);
    X509_STORE_free(s);
  }
  EXPECT_EQ(1, store.Reads());
  EXPECT_FALSE(store.Due());
  store.Reload();
  EXPECT_TRUE(store.Due());
  X509_STORE_free(store.Acquire());
  EXPECT_EQ(2, store.Reads());

  TrustStore aged(file, "", std::chrono::seconds(0));
  X509_STORE_free(aged.Acquire());
  X509_STORE* first = aged.Acquire();
  EXPECT_EQ(2, aged.Reads());
  ::remove(file.c_str());  // say, rewritten by a package upgrade
  X509_STORE* kept = aged.Acquire();
  EXPECT_EQ(first, kept);
  EXPECT_EQ(2, aged.Reads());
  X509_STORE_free(first);
  X509_STORE_free(kept);

  TrustStore missing(dir.path() + "/none.pem", "");
  EXPECT_EQ(nullptr, missing.Acquire());
}

// With a bundle and a hashed directory, as libcurl's defaults name both,
// every certificate of either is trusted: one only in the bundle (a
// company CA appended to it), one only in the directory, one in both; what
// neither holds, a wrong name, an expired or a self-signed certificate are
// refused. Anchors read anew after a reload (one removed from the bundle,
// one from the directory, another added) verify the next exchange, though
// the servers could resume the sessions made before.
TEST(TrustStore, TrustsTheBundleAndTheDirectory) {
  testing_support::TempDir dir;
  std::string certs = dir.path() + "/certs";
  ASSERT_EQ(0, ::mkdir(certs.c_str(), 0700));
  std::string bundle = dir.Write("certs/ca-certificates.crt", Pem("both") + Pem("bundle"));
  dir.Write("certs/" + HashedName("both"), Pem("both"));
  dir.Write("certs/" + HashedName("directory"), Pem("directory"));
  HttpOptions options;
  options.timeout = std::chrono::seconds(5);
  options.caFile = bundle;
  options.caPath = certs;
  HttpClient client(options);
  auto ok = [](const HttpRequest&) { return HttpReply::Text("ok"); };
  auto server = [&](const std::string& issuer) {
    HttpServerOptions o;
    o.tls = true;
    o.issuer = issuer;
    o.closeAfterReply = true;  // a new connection, resumed where it can be
    o.ticketKeys = std::string(80, 'k');
    return std::make_unique<HttpServer>(ok, o);
  };
  auto trusted = [&](HttpServer& s) { return !client.PostFormRequest(s.Url("/"), {}).second; };
  auto bundleOnly = server("bundle"), directoryOnly = server("directory"), both = server("both"),
       neither = server("neither");
  EXPECT_TRUE(trusted(*bundleOnly));
  EXPECT_TRUE(trusted(*directoryOnly));
  EXPECT_TRUE(trusted(*both));
  EXPECT_FALSE(trusted(*neither));
  HttpServerOptions otherName, expired, self;
  otherName.tls = expired.tls = self.tls = true;
  otherName.issuer = expired.issuer = "bundle";
  otherName.altNames = "DNS:elsewhere.example";
  expired.expired = true;
  for (const HttpServerOptions& o : {otherName, expired, self}) {
    HttpServer refused(ok, o);
    EXPECT_FALSE(trusted(refused));
    EXPECT_TRUE(refused.Requests().empty());
  }
  EXPECT_EQ(1, client.TrustStoreReads());
  // Sessions are resumed while the anchors stay.
  EXPECT_TRUE(trusted(*bundleOnly));
  EXPECT_GE(bundleOnly->ResumedConnections(), 1);

  dir.Write("certs/ca-certificates.crt", Pem("both") + Pem("neither"));
  ::remove((certs + "/" + HashedName("directory")).c_str());
  client.ReloadTrustStore();
  EXPECT_FALSE(trusted(*bundleOnly));
  EXPECT_FALSE(trusted(*directoryOnly));
  EXPECT_TRUE(trusted(*both));
  EXPECT_TRUE(trusted(*neither));
  EXPECT_EQ(2, client.TrustStoreReads());

  dir.Write("certs/ca-certificates.crt", Pem("both") + Pem("bundle"));
  dir.Write("certs/" + HashedName("directory"), Pem("directory"));
  client.ReloadTrustStore();
  EXPECT_TRUE(trusted(*bundleOnly));
  EXPECT_TRUE(trusted(*directoryOnly));
  EXPECT_FALSE(trusted(*neither));
}

}  // namespace
}  // namespace vorla
