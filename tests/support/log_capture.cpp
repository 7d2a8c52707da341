/*
 * Captures a logger's output in a file and reads it back in pieces. The constructor opens the file
 * and hands its descriptor to the logger. Each NewMessages call reads from seen_ to the end,
 * advances seen_ and passes the text to StampedMessages.
 */
#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace testing_support {

LogCapture::LogCapture()
    : path_(dir_.path() + "/log"),
      fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
      logger_(std::make_unique<vorla::Logger>(fd_)) {}

LogCapture::~LogCapture() { ::close(fd_); }

std::vector<std::string> StampedMessages(std::string_view text) {
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*))");
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string line(text.substr(start, end - start));
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
    // On a failed match m is empty, so the whole line is kept and later messages hold their
    // positions.
    messages.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return messages;
}

std::vector<std::string> LogCapture::NewMessages() {
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(seen_));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  seen_ += text.size();
  return StampedMessages(text);
}

}  // namespace testing_support
