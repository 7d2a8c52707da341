// vorla-event-recorder: an on_change program for tests. It writes what it
// was started with to $RECORDER_DIR/eventN (N counting from 0): its
// arguments, its VORLA_* variables (but the suites' VORLA_TEST_*), the
// names of the service manager's variables it sees, its blocked and
// ignored signals (the SigBlk and SigIgn masks of /proc/self/status), its
// open descriptors and its pid, one "name=value" a line. Then, as files in $RECORDER_DIR ask:
//   hang      it starts a child that sleeps too, writes the child's pid to
//             eventN.child, and sleeps until it is killed
//   orphan    it starts a child that outlives it by the milliseconds the
//             file holds and writes its pid to eventN.orphan
//   block     (a FIFO) it reads it until its writer closes it
//   status    it exits with the number the file holds
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* dirEnv = std::getenv("RECORDER_DIR");
  if (dirEnv == nullptr) return 100;
  std::string dir = dirEnv;
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d))
        fds.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  std::ostringstream out;
  out << "argc=" << argc << "\n";
  for (int i = 1; i < argc; ++i) out << "arg" << i << "=" << argv[i] << "\n";
  std::set<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    // VORLA_TEST_*: the test harness's own (which program is under test),
    // passed down from the suite's environment, not the event's.
    if (std::strncmp(*e, "VORLA_", 6) == 0 && std::strncmp(*e, "VORLA_TEST_", 11) != 0) {
      vars.insert(*e);
    }
  }
  for (const std::string& v : vars) out << v << "\n";
  out << "manager=";
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC", "LISTEN_PID",
                           "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    if (std::getenv(name) != nullptr) out << name << " ";
  }
  out << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      std::string value = line.substr(7);
      value.erase(0, value.find_first_not_of(" \t"));
      out << line.substr(0, 6) << "=" << value << "\n";
    }
  }
  out << "fds=";
  for (int fd : fds) out << fd << (fd == *fds.rbegin() ? "" : ",");
  out << "\n";
  out << "pid=" << ::getpid() << "\n";

  int n = 0;
  while (::access((dir + "/event" + std::to_string(n)).c_str(), F_OK) == 0) ++n;
  std::string path = dir + "/event" + std::to_string(n);
  {
    std::ofstream file(path + ".tmp");
    file << out.str();
  }
  ::rename((path + ".tmp").c_str(), path.c_str());

  if (::access((dir + "/hang").c_str(), F_OK) == 0) {
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    std::ofstream(path + ".child") << child << "\n";
    for (;;) ::pause();
  }
  std::ifstream orphan(dir + "/orphan");
  int orphanMs = 0;
  if (orphan >> orphanMs) {
    pid_t child = ::fork();
    if (child == 0) {
      ::usleep(static_cast<useconds_t>(orphanMs) * 1000);
      ::_exit(0);
    }
    std::ofstream(path + ".orphan") << child << "\n";
  }
  if (::access((dir + "/block").c_str(), F_OK) == 0) {
    int fd = ::open((dir + "/block").c_str(), O_RDONLY);
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  std::ifstream code(dir + "/status");
  int exitStatus = 0;
  if (code >> exitStatus) return exitStatus;
  return 0;
}
