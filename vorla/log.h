// The process logger: time-stamped lines on standard error.
//
// Each line is the local date and time as "YYYY/MM/DD hh:mm:ss", one space
// and the message, with a line break added when the message lacks one. A
// line is written whole with one write, under one lock, so lines of
// concurrent passes never mix. A failed write is ignored, except that a
// broken pipe ends the process by the SIGPIPE signal's default action.
//
// When standard error is the systemd journal's stream, each line starts with
// its syslog priority ("<3>", "<4>" or "<6>"), which the journal reads and
// removes, so that `journalctl -p warning` shows only what needs attention.
#ifndef VORLA_LOG_H_
#define VORLA_LOG_H_

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace vorla {

// Syslog priorities of log lines.
enum class Priority {
  kError = 3,    // a record failed, DNSPod refused the account
  kWarning = 4,  // no usable public address
  kInfo = 6,     // everything else
};

class Logger {
 public:
  // Writes to the file descriptor `fd`, which the logger does not own;
  // with `priorities`, each line starts with "<N>".
  explicit Logger(int fd, bool priorities = false);
  // Safe to call from any thread.
  void Print(std::string_view message, Priority priority = Priority::kInfo);

 private:
  std::mutex mu_;  // serialises whole lines
  int fd_;
  bool priorities_;
};

// True when `journalStream` (the value of JOURNAL_STREAM, "DEVICE:INODE" in
// decimal) names the file that `fd` is open on.
bool IsJournalStream(int fd, const char* journalStream);

// The line Print writes for `message` at time `now`, in local time.
std::string FormatLogLine(std::time_t now, std::string_view message);

// The logger on standard error.
Logger& ProcessLogger();

}  // namespace vorla

#endif  // VORLA_LOG_H_
