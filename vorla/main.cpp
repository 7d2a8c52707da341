// The vorla program: banner, command line, configuration, then the schedule.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
// (glibc's allocator, tuned and trimmed where the C library is glibc.)
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "vorla/health_probe.h"
#include "vorla/vorla.h"

int main(int argc, char** argv) {
  // Started as vorla-health (a link to this program): the probe.
  std::string_view name = argc > 0 ? argv[0] : "";
  if (name.substr(name.rfind('/') + 1) == vorla::kHealthProbeName) {
    return vorla::RunHealthProbe(argc, argv);
  }
  // A reload or an "update now" asked for while vorla starts (a service
  // manager's, a router's script) must not end it with the signals'
  // default action: held from here, they are read once the daemon runs.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGHUP);
  sigaddset(&held, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  // One malloc arena for every thread: the passes allocate little, and a
  // second arena for the worker would keep pages of its own for ever.
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
#endif
  // An ignored SIGCHLD survives exec (some supervisors and shells leave it
  // so) and would let the kernel reap the on_change program before vorla
  // can read how it ended.
  std::signal(SIGCHLD, SIG_DFL);
  vorla::Welcome();
  std::string defaultPath = vorla::RelativeFile(vorla::kConfigFileName);
  std::string program = argc > 0 ? argv[0] : "vorla";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vorla::CommandLine line = vorla::ParseCommandLine(args, program, defaultPath);
  if (line.exit) {
    std::fputs(line.message.c_str(), stderr);
    return 2;
  }

  vorla::Config config = vorla::GetIniConfig(line.configPath);
  // In the journal, at the error priority.
  bool journal = vorla::IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
  if (vorla::Error err = vorla::CheckSettings(config)) {
    std::fprintf(stderr, "%svorla: %s\n", journal ? "<3>" : "", err.message().c_str());
    return 1;
  }
  if (config.Empty()) {
    // Quiet in a terminal when there is no file at all; under systemd, or
    // when a file is there that cannot be used (a container's mounted file
    // it may not read), the administrator needs the reason.
    if (journal || ::access(line.configPath.c_str(), F_OK) == 0) {
      std::fprintf(stderr, "%svorla: %s\n", journal ? "<3>" : "",
                   vorla::EmptyReason(line.configPath, config).c_str());
    }
    return 0;
  }
  vorla::RunDaemon(config, line.configPath);
}
