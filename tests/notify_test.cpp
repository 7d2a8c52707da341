/*
 * Checks what a service manager is told: how messages travel and what they say. The first test
 * sends through ServiceNotifier to real datagram sockets and reads them back, then tries names
 * that leave the notifier inactive and a path with no listener. The second builds a PassReport for
 * each table row and compares StatusLine's text exactly, with clock and time zone fixed.
 */
#include "vorla/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"
#include "vorla/pass.h"

namespace vorla {
namespace {

using testing_support::NotifySocket;

TEST(ServiceNotifier, SendsOneDatagramPerMessageToAPathOrAnAbstractName) {
  testing_support::TempDir dir;
  NotifySocket path(dir.path() + "/notify");
  // Abstract names live outside the temp directory, so the process id keeps parallel runs from
  // colliding.
  NotifySocket abstract("@vorla-test-" + std::to_string(::getpid()));
  for (NotifySocket* socket : {&path, &abstract}) {
    ASSERT_TRUE(socket->bound()) << socket->name();
    ServiceNotifier notifier(socket->name().c_str());
    ASSERT_TRUE(notifier.active());
    notifier.Send("READY=1");
    notifier.Send("STATUS=203.0.113.7 on 3 of 3 records (checked 14:05:31)");
    // Both messages are already queued here, so reading them back one at a time shows they were
    // not merged.
    EXPECT_EQ("READY=1", socket->Receive());
    EXPECT_EQ("STATUS=203.0.113.7 on 3 of 3 records (checked 14:05:31)", socket->Receive());
  }
  // The cast gives the list one element type; a bare nullptr would break deduction.
  for (const char* name : {static_cast<const char*>(nullptr), "", "relative", "@"}) {
    ServiceNotifier notifier(name);
    EXPECT_FALSE(notifier.active()) << (name ? name : "null");
    notifier.Send("READY=1");  // nothing, and no harm
  }
  // A manager that went away costs nothing.
  ServiceNotifier gone((dir.path() + "/nobody").c_str());
  // Nothing is bound at this path; the test passes if Send simply returns.
  gone.Send("READY=1");
}

TEST(StatusLine, SaysWhatAPersonNeeds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto ok = [](const char* ip, size_t holding, size_t records, size_t failed = 0) {
    FamilyReport f;
    f.lookedUp = true;
    f.ip = ip;
    f.holding = holding;
    f.records = records;
    f.failed = failed;
    return f;
  };
  // An empty problem selects the general "address lookup failed" wording.
  auto failed = [](const char* problem) {
    FamilyReport f;
    f.problem = problem;
    f.records = 1;
    return f;
  };
  struct Case {
    std::vector<FamilyReport> families;
    // Zero means not paused; otherwise the pause text replaces the family reports.
    std::chrono::seconds pause;
    const char* code;
    const char* line;
  } cases[] = {
      {{ok("203.0.113.7", 3, 3)}, {}, "", "203.0.113.7 on 3 of 3 records (checked 14:05:31)"},
      {{ok("203.0.113.7", 2, 3, 1)}, {}, "", "203.0.113.7: 1 of 3 records failed, retrying"},
      {{failed("")}, {}, "", "address lookup failed (checked 14:05:31)"},
      {{failed("no public address on ppp0")},
       {},
       "",
       "no public address on ppp0 (checked 14:05:31)"},
      {{failed("echo services disagree")}, {}, "", "echo services disagree (checked 14:05:31)"},
      {{ok("203.0.113.7", 2, 2), ok("2409:8a00::7", 1, 1)},
       {},
       "",
       "203.0.113.7 on 2 of 2 records; 2409:8a00::7 on 1 of 1 records (checked 14:05:31)"},
      {{ok("203.0.113.7", 2, 2), failed("no public address on ppp0")},
       {},
       "",
       "203.0.113.7 on 2 of 2 records; no public address on ppp0 (checked 14:05:31)"},
      {{ok("203.0.113.7", 0, 3)},
       std::chrono::seconds(29 * 60 + 29),
       "-1",
       "DNSPod refused the login (-1), paused until 14:35"},
      {{}, std::chrono::minutes(5), "-2", "DNSPod refused requests (-2), paused until 14:10"},
  };
  for (const Case& c : cases) {
    PassReport report;
    report.when = 1765893931;  // 14:05:31 UTC
    report.families = c.families;
    // The end is counted from report.when: 14:05:31 plus 29:29 gives 14:35:00, while plus 5:00
    // gives 14:10:31, shown as 14:10 with the seconds dropped.
    report.pause.left = c.pause;
    report.pause.code = c.code;
    // string_view compares the text; comparing the bare pointers would not.
    report.pause.login = std::string_view(c.code) == "-1";
    EXPECT_EQ(c.line, StatusLine(report));
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vorla
