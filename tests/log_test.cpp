#include "vorla/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vorla {
namespace {

TEST(FormatLogLine, LocalTimeStampAndOneLineBreak) {
  const char* saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  std::time_t t = 1551917109;  // 2019-03-07 00:05:09 UTC
  EXPECT_EQ("2019/03/07 08:05:09 公网IP：1.2.3.4，没有变化\n",
            FormatLogLine(t, "公网IP：1.2.3.4，没有变化\n"));
  EXPECT_EQ("2019/03/07 08:05:09 no break\n", FormatLogLine(t, "no break"));
  EXPECT_EQ("2019/03/07 08:05:09 \n", FormatLogLine(t, ""));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ("2019/03/07 00:05:09 x\n", FormatLogLine(t, "x"));
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Logger, ConcurrentLinesStayWhole) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.Print(std::string(500, static_cast<char>('a' + t)));
      });
    }
    for (std::thread& t : threads) t.join();
  }
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([a-h])\1{499})");
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, shape)) << line.substr(0, 40);
  }
  EXPECT_EQ(1600, lines);
}

}  // namespace
}  // namespace vorla

namespace vorla {
namespace {

// Under the journal (JOURNAL_STREAM names the very file standard error is)
// each line starts with its syslog priority; anywhere else lines are as
// they always were.
TEST(Logger, JournalPriorities) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/log", other = dir.Write("other", "");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  struct stat st, otherSt;
  ASSERT_EQ(0, ::fstat(fd, &st));
  ASSERT_EQ(0, ::stat(other.c_str(), &otherSt));
  std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::string elsewhere = std::to_string(otherSt.st_dev) + ":" + std::to_string(otherSt.st_ino);
  std::string trailing = mine + "x";
  struct Case {
    const char* stream;
    bool journal;
  } streams[] = {
      {mine.c_str(), true}, {elsewhere.c_str(), false}, {nullptr, false},
      {"", false},          {trailing.c_str(), false},
  };
  struct Line {
    const char* message;
    Priority priority;
    const char* prefix;
  } lines[] = {
      {"公网IP：1.2.3.4，域名记录：a.example.org，刷新失败", Priority::kError, "<3>"},
      {"DNSPod拒绝请求（-1：登录失败），暂停API请求至 14:35:00", Priority::kError, "<3>"},
      {"网卡ppp0没有公网IP", Priority::kWarning, "<4>"},
      {"公网IP：1.2.3.4，没有变化", Priority::kInfo, "<6>"},
  };
  size_t seen = 0;
  for (const Case& c : streams) {
    bool journal = IsJournalStream(fd, c.stream);
    EXPECT_EQ(c.journal, journal) << (c.stream ? c.stream : "unset");
    Logger log(fd, journal);
    for (const Line& l : lines) log.Print(l.message, l.priority);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream written(text.substr(seen));
    seen = text.size();
    for (const Line& l : lines) {
      std::string line;
      ASSERT_TRUE(std::getline(written, line));
      std::string expectedPrefix = journal ? l.prefix : "";
      EXPECT_TRUE(line.starts_with(expectedPrefix)) << line;
      EXPECT_TRUE(std::regex_match(line.substr(expectedPrefix.size()),
                                   std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")))
          << line;
      EXPECT_TRUE(line.ends_with(l.message)) << line;
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace vorla
