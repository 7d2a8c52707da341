#include "vorla/confirm_summary.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

ConfirmOutcome Live(const std::string& record, long seconds) {
  ConfirmOutcome o;
  o.request.record = record;
  o.request.type = "A";
  o.request.batch = 1;  // the first Begin's
  o.live = true;
  o.servers = 2;
  o.seconds = seconds;
  return o;
}

ConfirmOutcome NotLive(const std::string& record) {
  ConfirmOutcome o = Live(record, 0);
  o.live = false;
  o.pending = 1;
  return o;
}

ConfirmOutcome NoServer(const std::string& record) {
  ConfirmOutcome o = NotLive(record);
  o.servers = 0;
  o.failure = "no authoritative name server of example.org found";
  return o;
}

// What the part says as the watches of one pass end, in the order given.
TEST(ConfirmSummary, OneRecordNeverHidesAnother) {
  const std::vector<ConfirmSummary::Record> three = {
      {"www.example.org", "A"}, {"home.例子.中国", "A"}, {"nas.example.org", "A"}};
  struct Case {
    std::vector<ConfirmOutcome> ended;
    std::string part;
  } cases[] = {
      {{}, ""},
      {{Live("www.example.org", 3)}, "1 of 3 records live at the name servers, 2 pending"},
      {{Live("www.example.org", 3), Live("nas.example.org", 5), Live("home.例子.中国", 4)},
       "live on 2/2 name servers 4 s after the update"},
      // A failure that ends first is not overwritten by a later success.
      {{NotLive("www.example.org"), Live("home.例子.中国", 4), Live("nas.example.org", 5)},
       "www.example.org not live on 1 of 2 name servers 10 minutes after the update"},
      {{NotLive("www.example.org"), NotLive("home.例子.中国")},
       "home.例子.中国 not live on 1 of 2 name servers 10 minutes after the update, 1 more not "
       "live, 1 pending"},
      {{NoServer("nas.example.org")},
       "nas.example.org not confirmed: no authoritative name server of example.org found, 2 "
       "pending"},
      // A record of an earlier pass (or of the other family) counts for nothing.
      {{Live("old.example.org", 1)}, ""},
  };
  for (const Case& c : cases) {
    ConfirmSummary summary;
    summary.Begin(three);
    std::string part;
    for (const ConfirmOutcome& o : c.ended) part = summary.End(o);
    EXPECT_EQ(c.part, part);
    EXPECT_EQ(c.part, summary.Part());
  }
}

// A new pass that sets records starts the part afresh.
TEST(ConfirmSummary, ANewPassForgetsTheLast) {
  ConfirmSummary summary;
  summary.Begin({{"www.example.org", "A"}});
  summary.End(NotLive("www.example.org"));
  uint64_t batch = summary.Begin({{"www.example.org", "A"}, {"www.example.org", "AAAA"}});
  EXPECT_EQ("", summary.Part());
  // The last pass's watch of the same record, ending before the new one
  // replaced it, is not this pass's.
  EXPECT_EQ("", summary.End(Live("www.example.org", 9)));
  ConfirmOutcome v6 = Live("www.example.org", 2);
  v6.request.type = "AAAA";
  v6.request.batch = batch;
  EXPECT_EQ("1 of 2 records live at the name servers, 1 pending", summary.End(v6));
}

}  // namespace
}  // namespace vorla
