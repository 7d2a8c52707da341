#include "vorla/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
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
