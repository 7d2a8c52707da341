// The watches of updated records at their zone's name servers, over c-ares.
#include "vorla/ns_confirm.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
// (glibc's allocator, tuned and trimmed where the C library is glibc.)
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "vorla/address.h"
#include "vorla/dns_answer.h"

namespace vorla {
namespace {

constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeNs = 2;
constexpr int kTypeAaaa = 28;

void libraryInit() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// True when this host has a route to the IPv6 address `ip`.
bool reachable(const IpBytes& ip) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(53);
  std::memcpy(&to.sin6_addr, ip.data(), 16);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// A channel of c-ares with `flags`; null when none can be made.
ares_channel makeChannel(int flags, std::chrono::milliseconds timeout, int tries) {
  ares_options options{};
  options.flags = flags;
  options.timeout = static_cast<int>(timeout.count());
  options.tries = tries;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
#ifdef ARES_OPT_QUERY_CACHE
  // c-ares 1.23 and later can answer a query from an earlier answer until
  // its TTL runs out (and 1.31 does by default): every round must ask the
  // server itself, or a stale first answer would stand for minutes.
  options.qcache_max_ttl = 0;
  mask |= ARES_OPT_QUERY_CACHE;
#endif
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) return nullptr;
  return channel;
}

}  // namespace

struct NsConfirmer::Impl {
  // One server address of a watch.
  struct Server {
    std::string label;  // for the log: the host as written, or the NS name
    IpBytes ip{};
    int port = 53;
    bool confirmed = false;
    bool inFlight = false;
    std::optional<Clock::TimePoint> sendAt;  // a query of this round waits for its slot
    std::string last = "timeout";            // its latest answer, described
  };
  struct Watch {
    uint64_t id = 0;
    ConfirmRequest request;
    int lookups = 0;  // address lookups still running
    bool resolved = false;
    std::vector<Server> servers;
    Clock::TimePoint nextRound;
    bool lastRound = false;  // the round at the limit has started
    Clock::TimePoint confirmedAt;
  };
  // What a c-ares callback needs to find its query's owner; null `server`
  // for a lookup of the watch's servers.
  struct Query {
    Impl* impl;
    uint64_t watch;
    size_t server;      // for a query of a server: its index
    std::string label;  // for a lookup: how the servers found are named
    int type;
    bool ns = false;  // a lookup of the zone's NS records
    int port = 53;    // for a lookup: the servers' port
  };

  Impl(NsConfirmer& owner) : owner(owner), clock(owner.clock_), timing(owner.timing_) {}
  ~Impl() {
    // Destroying a channel calls its queries' callbacks, which find no watch.
    watches.clear();
    for (auto& [key, channel] : channels) ares_destroy(channel);
    if (resolver != nullptr) ares_destroy(resolver);
  }

  NsConfirmer& owner;
  Clock& clock;
  const ConfirmTiming& timing;
  uint64_t nextId = 1;
  std::vector<Watch> watches;
  std::map<std::string, ares_channel> channels;  // by "address#port"
  // By the same key: the last query's slot taken, and when the last query
  // really left (a late wake-up may send a slot's query late).
  std::map<std::string, Clock::TimePoint> reserved, lastSent;
  ares_channel resolver = nullptr;  // the system's resolver, for lookups

  static std::string key(const IpBytes& ip, int port) {
    return FormatIp(ip) + "#" + std::to_string(port);
  }

  Watch* find(uint64_t id) {
    for (Watch& w : watches) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }

  ares_channel channelFor(const Server& server) {
    std::string k = key(server.ip, server.port);
    auto it = channels.find(k);
    if (it != channels.end()) return it->second;
    ares_channel channel = makeChannel(
        ARES_FLAG_NORECURSE | ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH, timing.queryTimeout, 1);
    if (channel == nullptr) return nullptr;
    ares_addr_port_node node{};
    node.family = IsIpv4(server.ip) ? AF_INET : AF_INET6;
    if (IsIpv4(server.ip)) {
      std::memcpy(&node.addr.addr4, server.ip.data() + 12, 4);
    } else {
      std::memcpy(&node.addr.addr6, server.ip.data(), 16);
    }
    node.udp_port = node.tcp_port = server.port;
    if (ares_set_servers_ports(channel, &node) != ARES_SUCCESS) {
      ares_destroy(channel);
      return nullptr;
    }
    channels[k] = channel;
    return channel;
  }

  // Takes a new request: a watch of the same record ends without a report.
  void start(ConfirmRequest request) {
    std::erase_if(watches, [&](const Watch& w) { return SameRecord(w.request, request); });
    Watch watch;
    watch.id = nextId++;
    watch.request = std::move(request);
    watch.nextRound = watch.request.updatedAt + timing.first;
    watches.push_back(std::move(watch));
    Watch& w = watches.back();
    // Held while the lookups start, should one of them end at once.
    ++w.lookups;
    if (w.request.servers.empty()) {
      lookup(w, w.request.zone, kTypeNs, true);
    } else {
      for (const NameServer& server : w.request.servers) {
        std::optional<IpBytes> ip = ParseIp(server.host);
        std::string label =
            server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
        if (server.port != 53) label += ":" + std::to_string(server.port);
        if (ip) {
          addServer(w, label, *ip, server.port);
        } else {
          lookup(w, server.host, kTypeA, false, label, server.port);
          lookup(w, server.host, kTypeAaaa, false, label, server.port);
        }
      }
    }
    --w.lookups;
    checkResolved(w);
  }

  void addServer(Watch& w, const std::string& label, const IpBytes& ip, int port) {
    for (const Server& s : w.servers) {
      if (s.ip == ip && s.port == port) return;
    }
    Server server;
    server.label = label;
    server.ip = ip;
    server.port = port;
    w.servers.push_back(server);
  }

  // Asks the system's resolver for `name`'s records of `type` for watch `w`.
  void lookup(Watch& w, const std::string& name, int type, bool ns, const std::string& label = "",
              int port = 53) {
    if (resolver == nullptr) {
      resolver = makeChannel(ARES_FLAG_NOSEARCH, std::chrono::milliseconds(2000), 2);
      if (resolver == nullptr) return;
    }
    ++w.lookups;
    auto* q = new Query{this, w.id, 0, label.empty() ? name : label, type, ns, port};
    ares_query(resolver, name.c_str(), kClassIn, type, &Impl::looked, q);
  }

  static void looked(void* arg, int status, int, unsigned char* reply, int length) {
    std::unique_ptr<Query> q(static_cast<Query*>(arg));
    Watch* w = q->impl->find(q->watch);
    if (w == nullptr) return;
    --w->lookups;
    if (status == ARES_SUCCESS && reply != nullptr) {
      if (q->ns) {
        hostent* host = nullptr;
        if (ares_parse_ns_reply(reply, length, &host) == ARES_SUCCESS && host != nullptr) {
          for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
            std::string name = *alias;
            q->impl->lookup(*w, name, kTypeA, false);
            q->impl->lookup(*w, name, kTypeAaaa, false);
          }
          ares_free_hostent(host);
        }
      } else {
        DnsAnswer answer = ReadDnsAnswer(reply, static_cast<size_t>(length), q->type);
        for (const std::string& value : answer.values) {
          std::optional<IpBytes> ip = ParseIp(value);
          if (!ip || (!IsIpv4(*ip) && !reachable(*ip))) continue;
          q->impl->addServer(*w, q->label, *ip, q->port);
        }
      }
    }
    q->impl->checkResolved(*w);
  }

  void checkResolved(Watch& w) {
    if (w.resolved || w.lookups > 0) return;
    w.resolved = true;
    // Several addresses of one host: each is named with its address.
    std::map<std::string, int> perLabel;
    for (const Server& s : w.servers) ++perLabel[s.label];
    for (Server& s : w.servers) {
      if (perLabel[s.label] > 1) s.label += "/" + FormatIp(s.ip);
    }
  }

  void send(Watch& w, size_t index) {
    Server& server = w.servers[index];
    server.sendAt.reset();
    ares_channel channel = channelFor(server);
    if (channel == nullptr) {
      server.last = "cannot be asked";
      return;
    }
    server.inFlight = true;
    lastSent[key(server.ip, server.port)] = clock.Now();
    int type = w.request.type == "AAAA" ? kTypeAaaa : kTypeA;
    auto* q = new Query{this, w.id, index, "", type, false, server.port};
    ares_query(channel, w.request.queryName.c_str(), kClassIn, type, &Impl::answered, q);
  }

  static void answered(void* arg, int status, int, unsigned char* reply, int length) {
    std::unique_ptr<Query> q(static_cast<Query*>(arg));
    Watch* w = q->impl->find(q->watch);
    if (w == nullptr || q->server >= w->servers.size()) return;
    Server& server = w->servers[q->server];
    server.inFlight = false;
    if (reply == nullptr || length <= 0) {
      server.last = status == ARES_ETIMEOUT ? "timeout"
                    : status == ARES_ECONNREFUSED
                        ? "refused the connection"
                        : std::string("no answer (") + ares_strerror(status) + ")";
      return;
    }
    DnsAnswer answer = ReadDnsAnswer(reply, static_cast<size_t>(length), q->type);
    const ConfirmRequest& r = w->request;
    auto holds = [&](const std::string& v) {
      return std::find(answer.values.begin(), answer.values.end(), v) != answer.values.end();
    };
    bool confirmed = answer.valid && answer.authoritative && answer.rcode == 0 && holds(r.value) &&
                     (r.oldValue.empty() || r.oldValue == r.value || !holds(r.oldValue));
    server.last = DescribeDnsAnswer(answer);
    if (confirmed) {
      server.confirmed = true;
      w->confirmedAt = q->impl->clock.Now();
    }
  }

  // The time of the round after the one at `at`, counted from the update.
  Clock::TimePoint after(const Watch& w, Clock::TimePoint at) const {
    auto since = at - w.request.updatedAt;
    if (since + timing.fastStep < timing.fastUntil) return at + timing.fastStep;
    if (since < timing.fastUntil) return w.request.updatedAt + timing.fastUntil + timing.slowStep;
    return at + timing.slowStep;
  }

  // Where a watch stands: a query of its round in flight or waiting for
  // its slot; every server confirmed.
  struct Progress {
    bool waiting = false;
    bool allConfirmed = false;
  };
  static Progress progress(const Watch& w) {
    Progress p{false, !w.servers.empty()};
    for (const Server& s : w.servers) {
      p.waiting = p.waiting || s.inFlight || s.sendAt.has_value();
      p.allConfirmed = p.allConfirmed && s.confirmed;
    }
    return p;
  }

  // Starts due rounds, sends what is due, ends watches; the earliest time
  // anything is due next.
  Clock::TimePoint step() {
    Clock::TimePoint now = clock.Now();
    Clock::TimePoint next = Clock::TimePoint::max();
    for (size_t i = 0; i < watches.size();) {
      Watch& w = watches[i];
      if (!w.resolved) {
        ++i;
        continue;
      }
      Progress before = progress(w);
      if (before.allConfirmed || w.servers.empty() || (w.lastRound && !before.waiting)) {
        finish(w, before.allConfirmed);
        watches.erase(watches.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (!before.waiting && !w.lastRound && now >= w.nextRound) {
        // A round: every server not yet confirmed, each in its own slot.
        w.lastRound = w.nextRound >= w.request.updatedAt + timing.limit;
        w.nextRound = std::min(after(w, w.nextRound), w.request.updatedAt + timing.limit);
        for (Server& s : w.servers) {
          if (s.confirmed) continue;
          Clock::TimePoint& slot = reserved[key(s.ip, s.port)];
          Clock::TimePoint at = std::max(now, slot + timing.spacing);
          slot = at;
          s.sendAt = at;
        }
      }
      for (size_t k = 0; k < w.servers.size(); ++k) {
        Server& s = w.servers[k];
        if (s.sendAt && *s.sendAt <= now) {
          // Never closer to the query before than the spacing, however late
          // this one is.
          std::string server = key(s.ip, s.port);
          auto last = lastSent.find(server);
          if (last != lastSent.end() && now < last->second + timing.spacing) {
            s.sendAt = last->second + timing.spacing;
            reserved[server] = std::max(reserved[server], *s.sendAt);
          } else {
            send(w, k);
          }
        }
        if (s.sendAt) next = std::min(next, *s.sendAt);
      }
      // Asked again after the sends: a query can be answered inside the call
      // that sends it (an error found at once, a library's cache), with no
      // socket left to wake the wait.
      Progress sent = progress(w);
      if (sent.allConfirmed || (w.lastRound && !sent.waiting)) {
        next = now;  // the next step ends it
      } else if (!w.lastRound && !sent.waiting) {
        next = std::min(next, w.nextRound);  // a round waits for the answers of the one before
      }
      ++i;
    }
    return next;
  }

  void finish(const Watch& w, bool live) {
    ConfirmOutcome outcome;
    outcome.request = w.request;
    outcome.live = live;
    outcome.servers = w.servers.size();
    if (live) {
      outcome.seconds =
          std::lround(std::chrono::duration<double>(w.confirmedAt - w.request.updatedAt).count());
    } else if (w.servers.empty()) {
      outcome.failure = w.request.servers.empty()
                            ? "no authoritative name server of " + w.request.zone + " found"
                            : "no address found for the name servers of confirm_ns";
    } else {
      for (const Server& s : w.servers) {
        if (s.confirmed) continue;
        ++outcome.pending;
        outcome.failure += (outcome.failure.empty() ? "" : "，") + s.label + "=" + s.last;
      }
    }
    try {
      owner.report_(outcome);
    } catch (...) {
      // A report that fails (out of memory) costs that report only.
    }
  }

  bool busy() const { return !watches.empty(); }

  // Waits for sockets, the wake-up and `until`, then lets c-ares read.
  void wait(Clock::TimePoint until, int wake) {
    std::vector<pollfd> fds = {{wake, POLLIN, 0}};
    std::vector<ares_channel> owners = {nullptr};
    auto add = [&](ares_channel channel) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = (ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                       (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0);
        if (events == 0) continue;
        fds.push_back({socks[i], events, 0});
        owners.push_back(channel);
      }
    };
    for (auto& [k, channel] : channels) add(channel);
    if (resolver != nullptr) add(resolver);
    // c-ares's own time-outs, and ours.
    auto timeout = std::chrono::milliseconds(60000);
    timeval limit{60, 0}, tv{};
    auto shorter = [&](ares_channel channel) {
      if (timeval* t = ares_timeout(channel, &limit, &tv)) {
        timeout =
            std::min(timeout, std::chrono::milliseconds(t->tv_sec * 1000 + t->tv_usec / 1000));
      }
    };
    for (auto& [k, channel] : channels) shorter(channel);
    if (resolver != nullptr) shorter(resolver);
    if (until != Clock::TimePoint::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(clock.SteadyDeadline(until) -
                                                               std::chrono::steady_clock::now());
      timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t ignored = ::read(wake, &count, sizeof count);
      (void)ignored;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ares_socket_t r = fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(owners[i], r, w);
    }
    // Time-outs of queries whose sockets said nothing.
    for (auto& [k, channel] : channels) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (resolver != nullptr) ares_process_fd(resolver, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
};

std::string ConfirmLine(const ConfirmOutcome& o) {
  std::string head = "域名记录：" + o.request.record + "，";
  if (o.live) {
    return head + "已在" + std::to_string(o.servers) + "台权威DNS服务器生效（更新后" +
           std::to_string(o.seconds) + "秒）\n";
  }
  if (o.servers == 0) return head + "无法确认生效：" + o.failure + "\n";
  return head + "更新10分钟后仍有" + std::to_string(o.pending) + "台权威DNS服务器未生效：" +
         o.failure + "\n";
}

std::string ConfirmStatus(const ConfirmOutcome& o) {
  std::string n = std::to_string(o.servers);
  if (o.live) {
    return "live on " + n + "/" + n + " name servers " + std::to_string(o.seconds) +
           " s after the update";
  }
  if (o.servers == 0) return "not confirmed: " + o.failure;
  return "not live on " + std::to_string(o.pending) + " of " + n +
         " name servers 10 minutes after the update";
}

ChangeEvent ConfirmEvent(const ConfirmOutcome& o, std::time_t time) {
  ChangeEvent event{o.live ? "live" : "failed",
                    o.request.type,
                    o.request.address,
                    {o.request.record},
                    "",
                    UtcTime(time),
                    {o.request.value}};
  if (o.live) {
    event.seconds = std::to_string(o.seconds);
  } else {
    event.error =
        o.servers == 0 ? "not confirmed: " + o.failure : "not live after 10 minutes: " + o.failure;
  }
  return event;
}

NsConfirmer::NsConfirmer(Report report, Clock& clock, ConfirmTiming timing)
    : report_(std::move(report)), clock_(clock), timing_(timing) {
  libraryInit();
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

NsConfirmer::~NsConfirmer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

void NsConfirmer::Watch(ConfirmRequest request) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  incoming_.push_back(std::move(request));
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {
      incoming_.clear();  // no thread, no confirmation: nothing else suffers
      return;
    }
  }
  cv_.notify_all();
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
}

void NsConfirmer::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !running_ && incoming_.empty(); });
}

void NsConfirmer::loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !incoming_.empty(); });
      if (stopping_) return;
      running_ = true;
    }
    watchUntilIdle();
    // The channels' and watches' memory goes back to the system, so that a
    // confirmation leaves the idle process as small as it was.
#ifdef __GLIBC__
    malloc_trim(0);  // (musl's allocator gives freed pages back itself)
#endif
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    cv_.notify_all();
  }
}

void NsConfirmer::watchUntilIdle() {
  Impl impl(*this);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      while (!incoming_.empty()) {
        impl.start(std::move(incoming_.front()));
        incoming_.pop_front();
      }
    }
    Clock::TimePoint next = impl.step();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!impl.busy() && incoming_.empty()) return;
    }
    impl.wait(next, wake_);
  }
}

}  // namespace vorla
