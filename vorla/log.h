// The process logger: time-stamped lines on standard error.
//
// Each line is the local date and time as "YYYY/MM/DD hh:mm:ss", one space
// and the message, with a line break added when the message lacks one. A
// line is written whole with one write, under one lock, so lines of
// concurrent passes never mix. A failed write is ignored, except that a
// broken pipe ends the process by the SIGPIPE signal's default action.
#ifndef VORLA_LOG_H_
#define VORLA_LOG_H_

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace vorla {

class Logger {
 public:
  // Writes to the file descriptor `fd`, which the logger does not own.
  explicit Logger(int fd);
  // Safe to call from any thread.
  void Print(std::string_view message);

 private:
  std::mutex mu_;  // serialises whole lines
  int fd_;
};

// The line Print writes for `message` at time `now`, in local time.
std::string FormatLogLine(std::time_t now, std::string_view message);

// The logger on standard error.
Logger& ProcessLogger();

}  // namespace vorla

#endif  // VORLA_LOG_H_
