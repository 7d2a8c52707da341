/*
 * Answers DNS queries from an in-memory table over UDP and TCP on one port, for tests. Each
 * transport has its own thread, and both pass the raw query to answer(), which builds the reply or
 * returns an empty string to send nothing. Set and the switches may be called while the server
 * runs, since they and answer() share their state under mu_. Values are scheduled: a change takes
 * effect when a query arrives after its time, with no timer. Closing the write end of the stop_
 * pipe ends both threads.
 */
#include "tests/support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testing_support {
namespace {

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// `name` as DNS labels.
std::string labels(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

// A stream may deliver fewer bytes than asked for, so this reads on until n have come. False means
// the connection ended or failed first.
bool readAll(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

DnsServer::DnsServer(const std::string& address, int port) : address_(address) {
  // A colon occurs in IPv6 addresses but not in IPv4 ones.
  ipv6_ = address.find(':') != std::string::npos;
  sockaddr_storage addr{};
  socklen_t length;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    a->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  }
  int family = ipv6_ ? AF_INET6 : AF_INET;
  udp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    if (udp_ >= 0) ::close(udp_);
    // With udp_ at -1 and no threads started, the destructor has nothing to join or close for this
    // socket.
    udp_ = -1;
    return;
  }
  ::getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &length);
  // Port 0 lets the system choose. getsockname writes the chosen port back into addr, so the TCP
  // bind below takes the same number.
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  tcp_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (tcp_ < 0 || ::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::listen(tcp_, 16) != 0) {
    if (tcp_ >= 0) ::close(tcp_);
    tcp_ = -1;
    return;
  }
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  udpThread_ = std::thread([this] { udpLoop(); });
  tcpThread_ = std::thread([this] { tcpLoop(); });
}

DnsServer::~DnsServer() {
  if (stop_[1] >= 0) ::close(stop_[1]);  // both loops see the end of the pipe
  if (udpThread_.joinable()) udpThread_.join();
  if (tcpThread_.joinable()) tcpThread_.join();
  // The sockets are closed after the joins, so neither loop can use a descriptor that is already
  // closed.
  for (int fd : {udp_, tcp_, stop_[0]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string DnsServer::Endpoint() const {
  return (ipv6_ ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void DnsServer::Set(const std::string& name, uint16_t type, std::vector<std::string> values,
                    std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Change>& changes = records_[{name, type}];
  changes.push_back({std::chrono::steady_clock::now() + delay, std::move(values)});
  // Sorted by start time, with equal times kept in call order so that the later call wins. Earlier
  // changes stay: after Set(x, 1 s) and then Set(y, 0), y is served at once and x takes over after
  // a second.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
}

void DnsServer::SetAuthoritative(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  authoritative_ = on;
}

void DnsServer::SetTruncateUdp(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  truncateUdp_ = on;
}

void DnsServer::SetSilent(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = on;
}

void DnsServer::SetTtl(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  ttl_ = seconds;
}

std::vector<DnsServer::Query> DnsServer::Queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

std::string DnsServer::answer(const std::string& query, bool tcp) {
  // The shortest query is 12 header bytes, 1 byte for the root name and 4 for type and class.
  if (query.size() < 17) return std::string();
  auto byte = [&](size_t i) { return static_cast<uint8_t>(query[i]); };
  if (byte(2) & 0x80) return std::string();  // a response
  // The question: labels from offset 12, then type and class.
  std::string name;
  size_t at = 12;
  while (at < query.size() && byte(at) != 0) {
    size_t n = byte(at);
    // A label holds at most 63 bytes; a larger length byte is a compression pointer or invalid. At
    // least one byte must follow the label, for the next length or the final zero.
    if (n > 63 || at + 1 + n >= query.size()) return std::string();
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < n; ++i) {
      // Lower case makes the match ignore the query's case, so names given to Set must be in lower
      // case to be found.
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
    }
    at += 1 + n;
  }
  // at stands on the final zero byte; type and class take the four bytes after it.
  if (at + 5 > query.size()) return std::string();
  size_t questionEnd = at + 5;
  uint16_t type = static_cast<uint16_t>(byte(at + 1) << 8 | byte(at + 2));
  bool rd = byte(2) & 0x01;

  std::vector<std::string> values;
  bool known = false, aa, truncate, silent;
  uint32_t ttl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the silent check, so Queries() also shows queries that got no reply.
    queries_.push_back({name, type, rd, tcp, std::chrono::steady_clock::now()});
    aa = authoritative_;
    truncate = truncateUdp_ && !tcp;
    silent = silent_;
    ttl = ttl_;
    auto now = std::chrono::steady_clock::now();
    for (const auto& [key, changes] : records_) {
      if (key.first != name) continue;
      // Set even when the type differs or no change has started yet. Such a query gets a success
      // code with no answers, not NXDOMAIN.
      known = true;
      if (key.second != type) continue;
      for (const Change& c : changes) {
        // The changes are in time order, so the last one already due wins. With changes at 0 s and
        // 2 s, a query at 1 s gets the first.
        if (c.at <= now) values = c.values;
      }
    }
  }
  if (silent) return std::string();

  std::string out = query.substr(0, 2);
  // The reply bit, the query's opcode (0x78), then the authoritative, truncated and recursion
  // desired flags. A plain query with recursion desired gets 0x85 from an authoritative server.
  out += static_cast<char>(0x80 | (byte(2) & 0x78) | (aa ? 0x04 : 0) | (truncate ? 0x02 : 0) |
                           (rd ? 0x01 : 0));
  out += static_cast<char>(known ? 0 : 3);  // NXDOMAIN for a name of no record
  put16(out, 1);
  // A truncated reply carries the question but no answers, which sends the client to TCP; there
  // truncate is false.
  put16(out, truncate ? 0 : static_cast<uint16_t>(values.size()));
  put16(out, 0);
  put16(out, 0);
  out += query.substr(12, questionEnd - 12);
  if (truncate) return out;
  for (const std::string& value : values) {
    std::string data;
    if (type == kDnsA) {
      in_addr a{};
      ::inet_pton(AF_INET, value.c_str(), &a);
      data.assign(reinterpret_cast<const char*>(&a), 4);
    } else if (type == kDnsAaaa) {
      in6_addr a{};
      ::inet_pton(AF_INET6, value.c_str(), &a);
      data.assign(reinterpret_cast<const char*>(&a), 16);
    } else {
      // Types other than A and AAAA have their value encoded as a domain name.
      data = labels(value);
    }
    // The two top bits mark a compression pointer and the rest is offset 12, where the question's
    // name starts right after the header.
    put16(out, 0xC00C);  // the question's name
    put16(out, type);
    put16(out, 1);
    // The 32-bit TTL goes out high half first: 70000 is 0x0001 and then 0x1170.
    put16(out, static_cast<uint16_t>(ttl >> 16));
    put16(out, static_cast<uint16_t>(ttl & 0xFFFF));
    put16(out, static_cast<uint16_t>(data.size()));
    out += data;
  }
  return out;
}

void DnsServer::udpLoop() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{udp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Nothing is written to the pipe; poll reports its hang-up once the destructor closes the
    // other end.
    if (fds[1].revents) return;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    std::string reply = answer(std::string(buf, static_cast<size_t>(n)), false);
    if (!reply.empty()) {
      ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

void DnsServer::tcpLoop() {
  for (;;) {
    pollfd fds[2] = {{tcp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int conn = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // One connection at a time, each query answered in turn, until it ends.
    for (;;) {
      pollfd c[2] = {{conn, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A connection idle for 5 seconds is dropped so that the next client gets its turn. The stop
      // pipe is watched here too, or an open connection would delay the destructor.
      if (::poll(c, 2, 5000) <= 0 || c[1].revents) break;
      unsigned char size[2];
      if (!readAll(conn, reinterpret_cast<char*>(size), 2)) break;
      // Over TCP each message follows its length in two bytes, high byte first: 1 and 44 mean 300
      // bytes.
      std::string query(static_cast<size_t>(size[0] << 8 | size[1]), '\0');
      if (!readAll(conn, query.data(), query.size())) break;
      std::string reply = answer(query, true);
      // The connection stays open without a reply, so a silent server looks like a timeout and not
      // like a closed connection.
      if (reply.empty()) continue;
      std::string framed;
      put16(framed, static_cast<uint16_t>(reply.size()));
      framed += reply;
      if (::write(conn, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) break;
    }
    ::close(conn);
  }
}

}  // namespace testing_support
