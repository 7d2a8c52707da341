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
#include "vorla/confirm_summary.h"
#include "vorla/dnspod.h"
#include "vorla/dnspod_api3.h"
#include "vorla/http.h"
#include "vorla/idna.h"
#include "vorla/log.h"
#include "vorla/netlink.h"
#include "vorla/notifications.h"
#include "vorla/notify.h"
#include "vorla/ns_confirm.h"
#include "vorla/pass.h"
#include "vorla/schedule.h"
#include "vorla/status_document.h"
#include "vorla/status_server.h"
#include "vorla/triggers.h"
#include "vorla/url.h"

namespace vorla {
namespace {

// The client of the API the credentials are for.
std::unique_ptr<RecordService> recordService(const Config& config, HttpClient& http,
                                             ApiRules& rules, ServerClock& serverClock) {
  if (config.UsesApi3()) {
    return std::make_unique<DNSPodApi3>(config.SecretId, config.SecretKey, config.ApiUrl, http,
                                        rules, serverClock);
  }
  return std::make_unique<DNSPod>(config.LoginToken, config.ApiUrl, http, rules);
}

// One configuration with the client and the memory of the passes that use
// it; replaced whole by a reload.
struct Runtime {
  Runtime(Config c, HttpClient& http, ApiRules& rules, ServerClock& serverClock)
      : config(std::move(c)),
        records(recordService(config, http, rules, serverClock)),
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
  int scale = std::atoi(text);
  if (scale <= 1) return SystemClock();
  static ScaledClock clock(std::min(scale, 100000));
  return clock;
}

// Why a record is not watched, if it is not: name servers answer it by
// the asker's network when its name has records on several lines, or its
// only record is on a line other than 默认 (only that network sees it).
std::string unwatched(const RecordUpdate& update) {
  if (update.severalLines) return "the name has records on several lines";
  if (!update.line.empty() && update.line != kDefaultLine) {
    return "the name's only record is on line " + update.line;
  }
  return std::string();
}

// What confirm_ns asks of `update`.
ConfirmRequest confirmRequest(const RecordUpdate& update, const Config& config) {
  const DomainConfig& entry = *update.entry;
  ConfirmRequest request;
  // Name servers hold names as A-labels; the settings were checked to have
  // them.
  auto labels = [](const std::string& name) {
    std::string converted = ToALabels(name).first;
    return converted.empty() ? name : converted;
  };
  request.record = RecordName(entry);
  request.queryName =
      labels(entry.Prefix == "@" ? entry.Domain : entry.Prefix + "." + entry.Domain);
  request.zone = labels(entry.Domain);
  request.type = entry.Type;
  request.address = update.address;
  request.value = update.value;
  request.oldValue = update.oldValue;
  request.servers = config.ConfirmServers;
  for (NameServer& server : request.servers) server.host = labels(server.host);
  request.updatedAt = update.at;
  return request;
}

// The status server's answers: the board's, and passes asked of `worker`.
StatusRoutes statusRoutes(StatusBoard& board, PassWorker& worker) {
  StatusRoutes routes;
  routes.health = [&board] {
    Health health = board.Check();
    return StatusReply{health.healthy ? 200 : 503, health.reason + "\n"};
  };
  routes.live = [&board] {
    Health live = board.Live();
    return StatusReply{live.healthy ? 200 : 503, live.reason + "\n"};
  };
  routes.status = [&board] { return StatusReply{200, board.Document(), "application/json"}; };
  routes.update = [&worker] {
    Clock::TimePoint::duration wait{};
    if (worker.UpdateRequested(&wait)) return StatusReply{202, "pass queued\n"};
    long seconds = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    return StatusReply{429, "a pass was asked for less than 10 seconds ago\n",
                       "text/plain; charset=utf-8", seconds};
  };
  return routes;
}

// `reaper`: this process is process 1 (of a container), the parent of
// every orphan, and reaps them when SIGCHLD says one ended.
int blockedSignals(bool reaper) {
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

}  // namespace

std::string ReloadProblem(const std::string& configPath, const Config& config) {
  cfgdoc::CfgDoc doc;
  if (doc.LoadFile(configPath)) return "cannot read the configuration file";
  if (Error err = CheckSettings(config)) return err.message();
  if (config.Empty()) return "the configuration is incomplete (id, token or a domain section)";
  return std::string();
}

void RunDaemon(const Config& initial, const std::string& configPath) {
  // A connection broken under an exchange is an error of that exchange
  // only; the logger still dies of a broken standard error.
  std::signal(SIGPIPE, SIG_IGN);
  const bool reaper = ::getpid() == 1;
  int signals = blockedSignals(reaper);
  Logger& log = ProcessLogger();
  ServiceNotifier notifier(std::getenv("NOTIFY_SOCKET"));
  HttpClient http;
  Clock& clock = daemonClock(initial);
  ApiRules rules(clock);
  ServerClock serverClock;  // DNSPod's time, for API 3.0's signatures
  InterfaceChoice interfaceChoice;
  Creations creations;  // the records created, across reloads; used by the worker only

  ServiceStatus status(notifier);
  Notifications notifications(http, log, kProgramLimit, clock);

  std::mutex mu;
  auto current = std::make_shared<Runtime>(initial, http, rules, serverClock);  // guarded by mu

  // Updates confirmed at the zone's name servers (confirm_ns): reported on
  // the confirmer's thread; the status line tells of all the watches of the
  // last pass that set records.
  ConfirmSummary confirmations;
  // What the status server (status_listen) reports; passes feed it only
  // while a server runs.
  StatusBoard board(clock, kPassPeriod);
  board.Configured(initial);
  std::atomic<bool> reporting{false};
  NsConfirmer confirmer(
      [&](const ConfirmOutcome& outcome) {
        if (reporting) board.Confirmed(outcome);
        log.Print(ConfirmLine(outcome), outcome.live ? Priority::kInfo : Priority::kWarning);
        std::shared_ptr<Runtime> runtime;
        {
          std::lock_guard<std::mutex> lock(mu);
          runtime = current;
        }
        notifications.Dispatch({ConfirmEvent(outcome, clock.WallTime())}, runtime->notify);
        status.Confirmed(confirmations.End(outcome));
      },
      clock);

  // The worker keeps the timer: its thread sleeps until the next tick (or
  // the end of an interface hold-down) and runs the pass itself, so the main
  // thread wakes only for a signal or a notification.
  PassTriggers triggers(clock.Now(), kPassPeriod);
  // This function never returns, so everything above outlives every pass.
  PassWorker worker(
      [&] {
        std::shared_ptr<Runtime> runtime;
        {
          std::lock_guard<std::mutex> lock(mu);
          runtime = current;
        }
        PassServices services{
            http, runtime->state, log, rules, clock, &interfaceChoice, kPassPeriod / 2, &creations};
        PassReport report = UpdateDnspodDdnsRecord(*runtime->records, runtime->config, services);
        if (reporting) board.PassEnded(runtime->config, report, runtime->state);
        if (!report.events.empty()) notifications.Dispatch(report.events, runtime->notify);
        std::vector<ConfirmRequest> requests;
        // Records that name servers answer by the asker's network: no
        // watch can confirm them.
        std::vector<ConfirmOutcome> unconfirmable;
        if (runtime->config.ConfirmNs && !report.updates.empty()) {
          std::vector<std::pair<std::string, std::string>> records;
          for (const RecordUpdate& update : report.updates) {
            ConfirmRequest request = confirmRequest(update, runtime->config);
            records.emplace_back(request.record, request.type);
            if (std::string why = unwatched(update); !why.empty()) {
              unconfirmable.push_back(ConfirmOutcome{std::move(request), false, 0, 0, 0, why});
            } else {
              requests.push_back(std::move(request));
            }
          }
          uint64_t batch = confirmations.Begin(records);
          for (ConfirmRequest& request : requests) request.batch = batch;
          for (ConfirmOutcome& outcome : unconfirmable) outcome.request.batch = batch;
        }
        // Before the watches start, so that none can end (a server list
        // found empty at once) before the pass's line clears the last part.
        if (notifier.active()) status.PassEnded(StatusLine(report), !report.updates.empty());
        for (const ConfirmOutcome& outcome : unconfirmable) {
          status.Confirmed(confirmations.End(outcome));
          if (reporting) board.Confirmed(outcome);
        }
        for (ConfirmRequest& request : requests) confirmer.Watch(std::move(request));
      },
      &triggers, true, clock);

  // The status server, on a thread of its own; `serving` is the
  // status_listen it listens on, `servingToken` the status_token it asks for.
  std::unique_ptr<StatusServer> statusServer;
  std::string serving, servingToken;
  // Serves `config`'s status_listen (none when not set); on an error the
  // server that ran still does, as it did (its address, its token). A
  // server knows its token before it takes its first request.
  auto serveStatus = [&](const Config& config) -> Error {
    if (config.StatusListen != serving) {
      std::unique_ptr<StatusServer> before = std::move(statusServer);
      const std::string servedBefore = serving, tokenBefore = servingToken;
      if (before) before.reset();  // frees the port for a server on it
      serving.clear();
      reporting = false;
      if (!config.StatusListen.empty()) {
        auto started = [&](const std::string& listen, const std::string& token) {
          auto server = std::make_unique<StatusServer>(statusRoutes(board, worker));
          server->SetToken(token);
          Error err = server->Start(ParseListenAddress(listen).first);
          if (!err) {
            statusServer = std::move(server);
            serving = listen;
            servingToken = token;
          }
          return err;
        };
        if (Error err = started(config.StatusListen, config.StatusToken)) {
          if (!servedBefore.empty()) started(servedBefore, tokenBefore);
          reporting = statusServer != nullptr;
          return Error("status_listen: " + err.message());
        }
      }
      reporting = statusServer != nullptr;
    }
    if (statusServer) {
      statusServer->SetToken(config.StatusToken);
      servingToken = config.StatusToken;
    }
    return Error();
  };
  if (Error err = serveStatus(initial)) {
    bool journal = IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
    std::fprintf(stderr, "%svorla: %s\n", journal ? "<3>" : "", err.message().c_str());
    ::_exit(1);
  }

  worker.Trigger();
  notifier.Send("READY=1");

  auto reload = [&] {
    Config fresh = GetIniConfig(configPath);
    std::string problem = ReloadProblem(configPath, fresh);
    if (problem.empty() && &clock != &SystemClock() && &daemonClock(fresh) != &clock) {
      problem =
          std::string("api_url: must stay a loopback URL while ") + kTimeScaleVariable + " is set";
    }
    if (problem.empty()) {
      if (Error err = serveStatus(fresh)) problem = err.message();
    }
    if (!problem.empty()) {
      status.ReloadFailed(problem);
      log.Print("重新加载配置失败：" + problem + "，继续使用原配置\n", Priority::kWarning);
      return;
    }
    // New credentials end a pause; the same ones keep it, with its
    // doubling, however often the file is reloaded.
    if (!SameCredentials(current->config, fresh)) rules.ChangeCredentials();
    board.Configured(fresh);
    {
      std::lock_guard<std::mutex> lock(mu);
      current = std::make_shared<Runtime>(std::move(fresh), http, rules, serverClock);
    }
    status.ReloadSucceeded();
    http.ReloadTrustStore();  // an updated ca-certificates takes effect
    log.Print("配置已重新加载\n");
    worker.Trigger();
  };

  // With an interface source, the kernel's notifications start a pass when
  // the interface's chosen address changes (see PassTriggers for how soon).
  std::unique_ptr<AddressWatcher> watcher;
  std::map<std::string, std::string> chosen;  // interface and family to its address
  auto watchInterfaces = [&](bool triggerOnChange) {
    const Config& config = current->config;
    std::vector<std::pair<std::string, bool>> interfaces;  // name, IPv4; every source's
    for (const DomainConfig& entry : config.DomainList) {
      std::pair<std::string, bool> source{config.SourceFor(entry).Interface, entry.Type == "A"};
      if (!source.first.empty() &&
          std::find(interfaces.begin(), interfaces.end(), source) == interfaces.end()) {
        interfaces.push_back(std::move(source));
      }
    }
    if (interfaces.empty()) return;
    if (!watcher) watcher = std::make_unique<AddressWatcher>();
    bool changed = false;
    for (const auto& [name, ipv4] : interfaces) {
      std::string address = interfaceChoice.Read(name, ipv4);
      std::string& known = chosen[(ipv4 ? "4:" : "6:") + name];
      if (address != known) changed = true;
      known = address;
    }
    if (changed && triggerOnChange) worker.AddressChanged();
  };
  watchInterfaces(false);

  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0},
                     {watcher ? watcher->fd() : -1, POLLIN, 0},
                     {worker.WakeFd(), POLLIN, 0}};
    // The worker keeps the timer; only without a thread of its own does
    // this loop wake for ticks, and for passes asked for elsewhere.
    int ready = ::poll(fds, 3, worker.CallerTimeout());
    if (ready <= 0 || (fds[2].revents & POLLIN)) {
      worker.RunIfDue();
      if (ready <= 0) continue;
    }
    if (fds[1].revents & POLLIN) {
      if (watcher->Drain()) watchInterfaces(true);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        reload();
        chosen.clear();
        watchInterfaces(false);
      } else if (info.ssi_signo == SIGCHLD) {
        Children::Process().ReapOthers();
      } else if (info.ssi_signo == SIGUSR1) {
        // "Update now", from a router's script say: as an interface change,
        // at most once in kRequestSpacing (POST /update shares the limit).
        worker.UpdateRequested();
      } else {
        notifier.Send("STOPPING=1");
        // A running program is ended, not orphaned, and what is dropped is
        // said; a pass in flight is abandoned (nothing is persisted).
        notifications.Shutdown();
        ::_exit(0);
      }
    }
  }
}

}  // namespace vorla
