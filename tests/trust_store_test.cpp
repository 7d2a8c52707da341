#include "vorla/trust_store.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vorla {
namespace {

// The anchors are read once, again when asked to or once `maxAge` has
// passed; a file that cannot be read then leaves the anchors read before.
TEST(TrustStore, ReadsOnceUntilReloadedOrOld) {
  testing_support::TempDir dir;
  std::string file = dir.path() + "/anchors.pem";
  {
    std::ifstream in(testing_support::TestCaFile("store"));
    std::ofstream(file) << in.rdbuf();
  }
  TrustStore store(file);
  for (int i = 0; i < 3; ++i) {
    X509_STORE* s = store.Acquire();
    ASSERT_NE(nullptr, s);
    X509_STORE_free(s);
  }
  EXPECT_EQ(1, store.Reads());
  store.Reload();
  X509_STORE_free(store.Acquire());
  EXPECT_EQ(2, store.Reads());

  TrustStore aged(file, std::chrono::seconds(0));
  X509_STORE_free(aged.Acquire());
  X509_STORE* first = aged.Acquire();
  EXPECT_EQ(2, aged.Reads());
  ::remove(file.c_str());  // say, rewritten by a package upgrade
  X509_STORE* kept = aged.Acquire();
  EXPECT_EQ(first, kept);
  EXPECT_EQ(2, aged.Reads());
  X509_STORE_free(first);
  X509_STORE_free(kept);

  TrustStore missing(dir.path() + "/none.pem");
  EXPECT_EQ(nullptr, missing.Acquire());
}

}  // namespace
}  // namespace vorla
