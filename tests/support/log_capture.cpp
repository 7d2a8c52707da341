#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace testing_support {

LogCapture::LogCapture()
    : path_(dir_.path() + "/log"),
      fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
      logger_(std::make_unique<vorla::Logger>(fd_)) {}

LogCapture::~LogCapture() { ::close(fd_); }

std::vector<std::string> LogCapture::NewMessages() {
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::ifstream in(path_);
  std::vector<std::string> messages;
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i < seen_) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
    messages.push_back(m.size() > 1 ? m[1].str() : line);
  }
  seen_ += messages.size();
  return messages;
}

}  // namespace testing_support
