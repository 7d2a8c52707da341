// Time-stamped log lines written whole to a file descriptor.
#include "vorla/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vorla {

Logger::Logger(int fd, bool priorities) : fd_(fd), priorities_(priorities) {
  // Reads the time zone once; localtime_r does not look at TZ again.
  tzset();
}

std::string FormatLogLine(std::time_t now, std::string_view message) {
  std::tm local;
  localtime_r(&now, &local);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Logger::Print(std::string_view message, Priority priority) {
  std::string line = FormatLogLine(std::time(nullptr), message);
  if (priorities_) line.insert(0, "<" + std::to_string(static_cast<int>(priority)) + ">");
  std::lock_guard<std::mutex> lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      // Network writes ignore SIGPIPE; a broken log pipe still ends the
      // process the way it would have without that.
      std::signal(SIGPIPE, SIG_DFL);
      std::raise(SIGPIPE);
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

Logger& ProcessLogger() {
  static Logger* logger =
      new Logger(STDERR_FILENO, IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
  return *logger;
}

}  // namespace vorla
