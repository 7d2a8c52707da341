// A process logger that writes to a temporary file, and a reader of what it
// wrote, for tests of whole passes.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorla/log.h"

namespace testing_support {

// Splits log output into lines, checks through gtest that each has its
// "YYYY/MM/DD hh:mm:ss " stamp and that the output ends with a line break,
// and returns the lines without their stamps.
std::vector<std::string> StampedMessages(std::string_view text);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  vorla::Logger& logger() { return *logger_; }
  // The messages written since the last call, in order, read as
  // StampedMessages reads them.
  std::vector<std::string> NewMessages();

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
  std::unique_ptr<vorla::Logger> logger_;
  size_t seen_ = 0;  // bytes read so far
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
