// What one name server answered a query for a name's "A" or "AAAA"
// records: whether it speaks for the zone (the AA bit), the response code,
// and the addresses its answer holds. The records are read with c-ares's
// reply parsers; the header bits are read here.
#ifndef VORLA_DNS_ANSWER_H_
#define VORLA_DNS_ANSWER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vorla {

struct DnsAnswer {
  bool valid = false;          // a DNS response whose answer could be read
  bool authoritative = false;  // AA set
  bool truncated = false;      // TC set
  int rcode = 0;               // 0 NOERROR, 2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED, ...
  // The answer's addresses of the asked type in canonical text, sorted.
  std::vector<std::string> values;
};

// Reads `reply` (`length` bytes of a DNS message) as the answer to a query
// of `type` (1 for "A", 28 for "AAAA"). Anything that is not a response
// with a readable answer gives `valid` false.
DnsAnswer ReadDnsAnswer(const unsigned char* reply, size_t length, int type);

// The answer as a log line shows it: the addresses joined by ",", "NXDOMAIN",
// "no record", "SERVFAIL", "REFUSED", "rcode N" or "unreadable", with
// " (not authoritative)" when AA is clear.
std::string DescribeDnsAnswer(const DnsAnswer& answer);

}  // namespace vorla

#endif  // VORLA_DNS_ANSWER_H_
