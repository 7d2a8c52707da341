// The main loop: timer, signals, reload, service notification.
#include "vorla/daemon.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cfgdoc/cfgdoc.h"
#include "vorla/children.h"
#include "vorla/confirm_plan.h"
#include "vorla/confirm_summary.h"
#include "vorla/dnspod_api3.h"
#include "vorla/edgeone.h"
#include "vorla/http.h"
#include "vorla/interface_watch.h"
#include "vorla/log.h"
#include "vorla/netlink.h"
#include "vorla/notifications.h"
#include "vorla/notify.h"
#include "vorla/ns_confirm.h"
#include "vorla/pass.h"
#include "vorla/push_board.h"
#include "vorla/push_gate.h"
#include "vorla/record_router.h"
#include "vorla/schedule.h"
#include "vorla/status_document.h"
#include "vorla/status_endpoint.h"
#include "vorla/status_server.h"
#include "vorla/triggers.h"
#include "vorla/url.h"

namespace vorla {
namespace {

// One configuration with the client and the memory of the passes that use
// it; replaced whole by a reload.
struct Runtime {
  Runtime(Config c, HttpClient& http, ApiRules& rules, ServerClock& serverClock, ActionRate& rate)
      : config(std::move(c)),
        records(MakeRecordService(config, http, rules, serverClock, rate)),
        notify(config) {}
  const Config config;
  const std::unique_ptr<RecordService> records;
  const NotifySettings notify;
  PassState state;  // used by one pass at a time
};

// The clock of the schedule, the rules and the back-offs: the system's,
// unless a test of the whole program asks for it to run faster (see
// daemon.h); never while DNSPod's real API could be reached.
Clock& daemonClock(const Config& config) {
  const char* text = std::getenv(kTimeScaleVariable);
  std::optional<UrlParts> api = ParseUrl(config.ApiUrl);
  if (text == nullptr || !api || !IsLoopbackHost(api->host)) return SystemClock();
  std::optional<UrlParts> edgeone = ParseUrl(config.EdgeOneUrl);
  if (config.UsesEdgeOne() && (!edgeone || !IsLoopbackHost(edgeone->host))) return SystemClock();
  int scale = std::atoi(text);
  if (scale <= 1) return SystemClock();
  static ScaledClock clock(std::min(scale, 100000));
  return clock;
}

// The status server's answers: the board's, passes asked of `worker`, and
// routers' pushes, taken by `pushes` through `gate`.
StatusRoutes statusRoutes(StatusBoard& board, PassWorker& worker, PushGate& gate, PushBoard& pushes,
                          ApiRules& rules, Clock& clock, Logger& log) {
  StatusRoutes routes;
  routes.health = [&board] {
    Health health = board.Check();
    return StatusReply{health.healthy ? 200 : 503, health.reason + "\n"};
  };
  routes.live = [&board] {
    Health live = board.Live();
    return StatusReply{live.healthy ? 200 : 503, live.reason + "\n"};
  };
  routes.status = [&board, &pushes] {
    return StatusReply{200, board.Document(pushes.LastPushes()), "application/json"};
  };
  routes.update = [&worker] {
    Clock::TimePoint::duration wait{};
    if (worker.UpdateRequested(&wait)) return StatusReply{202, "pass queued\n"};
    long seconds = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    return StatusReply{429, "a pass was asked for less than 10 seconds ago\n",
                       "text/plain; charset=utf-8", seconds};
  };
  // A push that needs an update starts a pass as soon as none runs (it was
  // authenticated; the pushes meanwhile share the next pass), so it is
  // answered within the rest of a pass and one more: the server holds it
  // for kPushHold (of the daemon's clock) before it says 911.
  routes.push = PushRoute(
      gate, pushes, [&worker] { worker.Soon(); }, [&rules] { return rules.Refusing(); }, clock,
      log);
  routes.pushing = [&pushes] { return pushes.Enabled(); };
  const Clock::TimePoint now = clock.Now();
  routes.hold = std::chrono::ceil<std::chrono::milliseconds>(clock.SteadyDeadline(now + kPushHold) -
                                                             clock.SteadyDeadline(now));
  return routes;
}

// `reaper`: this process is process 1 (of a container), the parent of
// every orphan, and reaps them when SIGCHLD says one ended. Called before
// any thread is made.
int blockedSignals(bool reaper) {
  // A connection broken under an exchange is an error of that exchange
  // only; the logger still dies of a broken standard error.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  if (reaper) sigaddset(&set, SIGCHLD);
  // Every thread started from here on inherits the mask, so the signals
  // reach only the signalfd.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The daemon's parts, sharing what every pass, reload and request uses; it
// lives until the process ends.
class Daemon {
 public:
  Daemon(const Config& initial, std::string configPath)
      : configPath_(std::move(configPath)),
        signals_(blockedSignals(::getpid() == 1)),
        clock_(daemonClock(initial)),
        rules_(clock_),
        notifications_(http_, log_, kProgramLimit, clock_),
        current_(std::make_shared<Runtime>(initial, http_, rules_, serverClock_, rate_)),
        board_(clock_, kPassPeriod),
        confirmer_([this](const ConfirmOutcome& outcome) { confirmed(outcome); }, clock_),
        triggers_(clock_.Now(), kPassPeriod),
        worker_([this] { runPass(); }, &triggers_, true, clock_),
        endpoint_(statusRoutes(board_, worker_, gate_, pushes_, rules_, clock_, log_)),
        interfaces_(interfaceChoice_) {
    configured(initial);
  }

  // Start-up: the status server (status 1 when it cannot listen), the first
  // pass, readiness, the interfaces watched.
  void Start() {
    if (Error err = endpoint_.Serve(current()->config)) {
      bool journal = IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
      std::fprintf(stderr, "%svorla: %s\n", journal ? "<3>" : "", err.message().c_str());
      ::_exit(1);
    }
    worker_.Trigger();
    notifier_.Send("READY=1");
    interfaces_.Read(current()->config);
  }

  // The loop: one poll on signals, the interfaces' notifications and (only
  // when the worker has no thread of its own) the timer and passes asked
  // for elsewhere; each dispatched.
  [[noreturn]] void Loop() {
    for (;;) {
      pollfd fds[3] = {
          {signals_, POLLIN, 0}, {interfaces_.fd(), POLLIN, 0}, {worker_.WakeFd(), POLLIN, 0}};
      int ready = ::poll(fds, 3, worker_.CallerTimeout());
      if (ready <= 0 || (fds[2].revents & POLLIN)) {
        worker_.RunIfDue();
        if (ready <= 0) continue;
      }
      if ((fds[1].revents & POLLIN) && interfaces_.Changed(current()->config)) {
        worker_.AddressChanged();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      signalfd_siginfo info;
      while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        dispatch(info.ssi_signo);
      }
    }
  }

 private:
  void dispatch(uint32_t signal) {
    if (signal == SIGHUP) {
      reload();
      interfaces_.Forget();
      interfaces_.Read(current()->config);
    } else if (signal == SIGCHLD) {
      Children::Process().ReapOthers();
    } else if (signal == SIGUSR1) {
      // "Update now", from a router's script say: as an interface change,
      // at most once in kRequestSpacing (POST /update shares the limit).
      worker_.UpdateRequested();
    } else {
      stop();
    }
  }

  // A pass, on the worker's thread: the records, then what it reports to
  // the board, the notifications, the status line and confirm_ns.
  void runPass() {
    std::shared_ptr<Runtime> runtime = current();
    PassServices services{http_,           runtime->state, log_,
                          rules_,          clock_,         &interfaceChoice_,
                          kPassPeriod / 2, &creations_,    &pushes_};
    PassReport report = UpdateDnspodDdnsRecord(*runtime->records, runtime->config, services);
    if (endpoint_.Serving()) board_.PassEnded(runtime->config, report, runtime->state);
    pushes_.PassEnded(runtime->config, report, runtime->state, rules_.Refusing());
    if (!report.events.empty()) notifications_.Dispatch(report.events, runtime->notify);
    ConfirmPlan plan = PlanConfirmations(report, runtime->config);
    if (!plan.records.empty()) plan.Stamp(confirmations_.Begin(plan.records));
    // Before the watches start, so that none can end (a server list found
    // empty at once) before the pass's line clears the last part.
    if (notifier_.active()) status_.PassEnded(StatusLine(report), !report.updates.empty());
    for (const ConfirmOutcome& outcome : plan.unwatched) {
      status_.Confirmed(confirmations_.End(outcome));
      if (endpoint_.Serving()) board_.Confirmed(outcome);
    }
    for (ConfirmRequest& request : plan.watch) confirmer_.Watch(std::move(request));
  }

  // A watch's outcome, on the confirmer's thread.
  void confirmed(const ConfirmOutcome& outcome) {
    if (endpoint_.Serving()) board_.Confirmed(outcome);
    log_.Print(ConfirmLine(outcome), outcome.live ? Priority::kInfo : Priority::kWarning);
    notifications_.Dispatch({ConfirmEvent(outcome, clock_.WallTime())}, current()->notify);
    status_.Confirmed(confirmations_.End(outcome));
  }

  // SIGHUP: a file that can replace the running one does, with a pass at
  // once; else the old one stays, and one line says why.
  void reload() {
    Config fresh = GetIniConfig(configPath_);
    std::string problem = ReloadProblem(configPath_, fresh);
    if (problem.empty() && &clock_ != &SystemClock() && &daemonClock(fresh) != &clock_) {
      problem = std::string("api_url, edgeone_url: must stay loopback URLs while ") +
                kTimeScaleVariable + " is set";
    }
    if (problem.empty()) {
      if (Error err = endpoint_.Serve(fresh)) problem = err.message();
    }
    if (!problem.empty()) {
      status_.ReloadFailed(problem);
      log_.Print("重新加载配置失败：" + problem + "，继续使用原配置\n", Priority::kWarning);
      return;
    }
    // New credentials end a pause; the same ones keep it, with its
    // doubling, however often the file is reloaded.
    if (!SameCredentials(current()->config, fresh)) rules_.ChangeCredentials();
    configured(fresh);
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_ = std::make_shared<Runtime>(std::move(fresh), http_, rules_, serverClock_, rate_);
    }
    status_.ReloadSucceeded();
    http_.ReloadTrustStore();  // an updated ca-certificates takes effect
    log_.Print("配置已重新加载\n");
    worker_.Trigger();
  }

  // What reports on `config` learns that it runs.
  void configured(const Config& config) {
    board_.Configured(config);
    pushes_.Configured(config);
    gate_.Configure(config.PushUser, config.PushPassword);
  }

  // SIGTERM, SIGINT: a running program is ended, not orphaned, and what is
  // dropped is said; a pass in flight is abandoned (nothing is persisted).
  [[noreturn]] void stop() {
    notifier_.Send("STOPPING=1");
    notifications_.Shutdown();
    ::_exit(0);
  }

  std::shared_ptr<Runtime> current() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

  const std::string configPath_;
  const int signals_;  // a signalfd; the signals are blocked in every thread
  Logger& log_ = ProcessLogger();
  ServiceNotifier notifier_{std::getenv("NOTIFY_SOCKET")};
  HttpClient http_;
  Clock& clock_;
  ApiRules rules_;
  ServerClock serverClock_;         // DNSPod's time, for API 3.0's signatures
  ActionRate rate_{SystemClock()};  // EdgeOne's requests per real second and action
  InterfaceChoice interfaceChoice_;
  Creations creations_;  // the records created, across reloads; used by the worker only
  ServiceStatus status_{notifier_};
  Notifications notifications_;
  std::mutex mu_;
  std::shared_ptr<Runtime> current_;  // guarded by mu_; replaced whole by a reload
  // The status line's part on confirm_ns: the watches of the last pass
  // that set records.
  ConfirmSummary confirmations_;
  // What the status server reports; passes feed it only while one runs.
  StatusBoard board_;
  // Routers' pushes: who may, and what they pushed.
  PushGate gate_{clock_};
  PushBoard pushes_;
  NsConfirmer confirmer_;
  // The worker keeps the timer: its thread sleeps until the next tick (or
  // the end of an interface hold-down) and runs the pass itself, so the
  // main thread wakes only for a signal or a notification.
  PassTriggers triggers_;
  PassWorker worker_;
  StatusEndpoint endpoint_;
  InterfaceWatch interfaces_;
};

}  // namespace

std::string ReloadProblem(const std::string& configPath, const Config& config) {
  cfgdoc::CfgDoc doc;
  if (doc.LoadFile(configPath)) return "cannot read the configuration file";
  if (Error err = CheckSettings(config)) return err.message();
  if (config.Empty()) return "the configuration is incomplete (id, token or a domain section)";
  return std::string();
}

void RunDaemon(const Config& initial, const std::string& configPath) {
  // Never destroyed: the process ends in Loop.
  static Daemon* daemon = new Daemon(initial, configPath);
  daemon->Start();
  daemon->Loop();
}

}  // namespace vorla
