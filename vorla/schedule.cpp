// The schedule and the update pass.
#include "vorla/schedule.h"

#include <csignal>
#include <thread>

namespace vorla {
namespace {

std::string recordLine(const std::string& ip, const DomainConfig& entry, const char* outcome) {
  return "公网IP：" + ip + "，域名记录：" + entry.Prefix + "." + entry.Domain + "，" + outcome +
         "\n";
}

class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

std::string LastPublicIp::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ip_;
}

void LastPublicIp::Set(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mu_);
  ip_ = ip;
}

void UpdateDnspodDdnsRecord(DNSPod& dnspod, const Config& config, PassServices& services) {
  try {
    auto [ip, err] = services.http.GetPublicNetworkIp(config.IpUrl);
    if (err) return;
    if (ip == services.lastPublicIp.Get()) {
      services.log.Print("公网IP：" + ip + "，没有变化\n");
      return;
    }
    bool allPublished = true;
    for (const DomainConfig& entry : config.DomainList) {
      if (dnspod.SetDdnsRecord(entry.Domain, entry.Prefix, ip)) {
        allPublished = false;
        services.log.Print(recordLine(ip, entry, "刷新失败"));
      } else {
        services.log.Print(recordLine(ip, entry, "刷新成功"));
      }
    }
    // Only a pass that published every record ends the retries; a record
    // that failed is tried again on the next pass.
    if (allPublished) services.lastPublicIp.Set(ip);
  } catch (...) {
    // Nothing escapes a pass: a failure here (out of memory) costs this
    // pass only.
  }
}

PassWorker::PassWorker(std::function<void()> pass) : pass_(std::move(pass)) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
  }
}

PassWorker::~PassWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PassWorker::Trigger() {
  if (!thread_.joinable()) {
    pass_();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void PassWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !pending_ && !running_; });
}

void PassWorker::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return pending_ || stopping_; });
    if (!pending_) return;
    pending_ = false;
    running_ = true;
    lock.unlock();
    try {
      pass_();
    } catch (...) {
    }
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

void RunTicker(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& onTick,
               uint64_t maxTicks) {
  uint64_t ticks = 0;
  onTick();
  if (maxTicks != 0 && ++ticks >= maxTicks) return;
  Clock::TimePoint next = clock.Now() + period;
  for (;;) {
    clock.SleepUntil(next);
    Clock::TimePoint now = clock.Now();
    if (now < next) continue;  // woken early
    onTick();
    if (maxTicks != 0 && ++ticks >= maxTicks) return;
    next += period;
    if (next <= now) {
      // Late by more than a period: the ticks missed meanwhile are dropped.
      next += ((now - next) / period + 1) * period;
    }
  }
}

int RunDaemon(const Config& config) {
  // A connection broken under an exchange is an error of that exchange
  // only; the logger still dies of a broken standard error.
  std::signal(SIGPIPE, SIG_IGN);
  HttpClient http;
  DNSPod dnspod(config.LoginToken, config.ApiUrl, http);
  LastPublicIp lastPublicIp;
  PassServices services{http, lastPublicIp, ProcessLogger()};
  PassWorker worker([&] { UpdateDnspodDdnsRecord(dnspod, config, services); });
  // This function never returns, so the objects above outlive every pass.
  RunTicker(SystemClock(), kPassPeriod, [&] { worker.Trigger(); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace vorla
