// A small authoritative DNS server for tests, over UDP and TCP on one port
// of a loopback address: it serves a zone's NS, A and AAAA records with the
// AA bit, and can change a record set at a set time, answer without AA,
// answer UDP queries truncated (so that the client asks again over TCP),
// or not answer at all. Every query is recorded.
#ifndef TESTS_SUPPORT_DNS_SERVER_H_
#define TESTS_SUPPORT_DNS_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr uint16_t kDnsA = 1;
inline constexpr uint16_t kDnsNs = 2;
inline constexpr uint16_t kDnsAaaa = 28;

class DnsServer {
 public:
  struct Query {
    std::string name;  // lower case, without the final dot
    uint16_t type = 0;
    bool recursionDesired = false;
    bool tcp = false;
    std::chrono::steady_clock::time_point at;
  };

  // Listens on `address` (IPv4 or IPv6 text) at `port`, 0 for any free one.
  explicit DnsServer(const std::string& address = "127.0.0.1", int port = 0);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  bool listening() const { return udp_ >= 0 && tcp_ >= 0; }
  int port() const { return port_; }
  // "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6), as confirm_ns writes it.
  std::string Endpoint() const;

  // The records of `name` and `type` are `values` (addresses, or names for
  // NS) from now on, or from `delay` after now.
  void Set(const std::string& name, uint16_t type, std::vector<std::string> values,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void SetAuthoritative(bool on);
  void SetTruncateUdp(bool on);
  void SetSilent(bool on);
  // The TTL of every record answered (60 s unless set).
  void SetTtl(uint32_t seconds);

  std::vector<Query> Queries() const;

 private:
  struct Change {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> values;
  };
  void udpLoop();
  void tcpLoop();
  // The reply to `query`, or empty for none.
  std::string answer(const std::string& query, bool tcp);

  int udp_ = -1;
  int tcp_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  bool ipv6_ = false;
  std::string address_;
  mutable std::mutex mu_;
  // name and type to the record set's changes, in time order
  std::map<std::pair<std::string, uint16_t>, std::vector<Change>> records_;  // guarded by mu_
  bool authoritative_ = true;                                                // guarded by mu_
  bool truncateUdp_ = false;                                                 // guarded by mu_
  bool silent_ = false;                                                      // guarded by mu_
  uint32_t ttl_ = 60;                                                        // guarded by mu_
  std::vector<Query> queries_;                                               // guarded by mu_
  std::thread udpThread_;
  std::thread tcpThread_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_DNS_SERVER_H_
