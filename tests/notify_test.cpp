#include "vorla/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"
#include "vorla/schedule.h"

namespace vorla {
namespace {

using testing_support::NotifySocket;

TEST(ServiceNotifier, SendsOneDatagramPerMessageToAPathOrAnAbstractName) {
  testing_support::TempDir dir;
  NotifySocket path(dir.path() + "/notify");
  NotifySocket abstract("@vorla-test-" + std::to_string(::getpid()));
  for (NotifySocket* socket : {&path, &abstract}) {
    ASSERT_TRUE(socket->bound()) << socket->name();
    ServiceNotifier notifier(socket->name().c_str());
    ASSERT_TRUE(notifier.active());
    notifier.Send("READY=1");
    notifier.Send("STATUS=203.0.113.7 on 3 of 3 records (checked 14:05:31)");
    EXPECT_EQ("READY=1", socket->Receive());
    EXPECT_EQ("STATUS=203.0.113.7 on 3 of 3 records (checked 14:05:31)", socket->Receive());
  }
  for (const char* name : {static_cast<const char*>(nullptr), "", "relative", "@"}) {
    ServiceNotifier notifier(name);
    EXPECT_FALSE(notifier.active()) << (name ? name : "null");
    notifier.Send("READY=1");  // nothing, and no harm
  }
  // A manager that went away costs nothing.
  ServiceNotifier gone((dir.path() + "/nobody").c_str());
  gone.Send("READY=1");
}

TEST(StatusLine, SaysWhatAPersonNeeds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  PassReport base;
  base.when = 1765893931;  // 14:05:31 UTC
  base.records = 3;
  struct Case {
    const char* name;
    std::function<void(PassReport&)> set;
    const char* line;
  } cases[] = {
      {"all published",
       [](PassReport& r) {
         r.lookedUp = true;
         r.ip = "203.0.113.7";
         r.holding = 3;
       },
       "203.0.113.7 on 3 of 3 records (checked 14:05:31)"},
      {"one failing",
       [](PassReport& r) {
         r.lookedUp = true;
         r.ip = "203.0.113.7";
         r.holding = 2;
         r.failed = 1;
       },
       "203.0.113.7: 1 of 3 records failed, retrying"},
      {"lookup failed", [](PassReport&) {}, "address lookup failed (checked 14:05:31)"},
      {"login refused",
       [](PassReport& r) {
         r.lookedUp = true;
         r.pauseLeft = std::chrono::minutes(29) + std::chrono::seconds(29);
         r.pauseCode = "-1";
       },
       "DNSPod refused the login (-1), paused until 14:35"},
      {"over the limit",
       [](PassReport& r) {
         r.pauseLeft = std::chrono::minutes(5);
         r.pauseCode = "-2";
       },
       "DNSPod refused requests (-2), paused until 14:10"},
  };
  for (const Case& c : cases) {
    PassReport report = base;
    c.set(report);
    EXPECT_EQ(c.line, StatusLine(report)) << c.name;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vorla
