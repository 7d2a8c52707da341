// The daemon: the main thread's one loop that waits, in one poll, for
// signals and the kernel's interface notifications, and the pass worker,
// which keeps the timer (it sleeps until the next tick or the end of an
// interface hold-down and runs the pass itself). SIGHUP reloads the
// configuration file; SIGTERM and SIGINT end the process with status 0,
// abandoning a pass in flight (nothing is persisted, so nothing is lost),
// once a running on_change program has ended (see Notifications::Shutdown).
// As process 1 (in a container) it also reaps every orphan. Under systemd
// (NOTIFY_SOCKET set) it reports readiness and a status line after each
// pass. While idle only the worker wakes, once per tick.
#ifndef VORLA_DAEMON_H_
#define VORLA_DAEMON_H_

#include <string>

#include "vorla/config.h"

namespace vorla {

// For tests of the whole program only: an environment variable holding a
// whole number N from 2 to 100000 makes the schedule, the pause, the hourly
// ceiling and every back-off and delay of the program run N times as fast
// (a 30-second period in 30/N seconds). It is honoured only while `api_url`
// names a loopback host, so it can never speed up requests to DNSPod; a
// reload to another `api_url` is refused while it is set.
inline constexpr char kTimeScaleVariable[] = "VORLA_TEST_TIME_SCALE";

// Runs the passes for `config`, which was loaded from `configPath`, for the
// rest of the process. A reload reads `configPath` again: a file that loads
// completely and passes CheckSettings replaces the configuration for the
// next pass, forgets what was published and runs a pass at once; when its
// credentials differ from the running ones it also ends a DNSPod pause, and
// replies to requests made with the replaced credentials are ignored by the
// rules. Any other file is not applied, with one log line why.
[[noreturn]] void RunDaemon(const Config& config, const std::string& configPath);

// Why a reloaded file cannot replace the running configuration: it cannot
// be read, a setting is invalid (the message names the key), or it is
// incomplete; empty when it can. `config` is what GetIniConfig read.
std::string ReloadProblem(const std::string& configPath, const Config& config);

}  // namespace vorla

#endif  // VORLA_DAEMON_H_
