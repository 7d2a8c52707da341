// A process logger that writes to a temporary file, and a reader of what it
// wrote, for tests of whole passes.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorla/log.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  vorla::Logger& logger() { return *logger_; }
  // The messages written since the last call, in order, each line checked
  // for its "YYYY/MM/DD hh:mm:ss " stamp (a failure is reported through
  // gtest) and returned without it.
  std::vector<std::string> NewMessages();

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
  std::unique_ptr<vorla::Logger> logger_;
  size_t seen_ = 0;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
