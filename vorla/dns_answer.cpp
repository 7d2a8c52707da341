// Reading a name server's answer.
#include "vorla/dns_answer.h"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "vorla/address.h"

namespace vorla {
namespace {

// Turns a raw DNS message into a DnsAnswer, and that into log text. ReadDnsAnswer takes the flags
// and response code from the header bytes, then leaves the records to c-ares. `valid` turns true
// only just before a usable result is returned, and DescribeDnsAnswer checks it before the other
// fields.
constexpr size_t kHeaderBytes = 12;
constexpr int kMaxAddresses = 64;  // more in one answer are not read

}  // namespace

DnsAnswer ReadDnsAnswer(const unsigned char* reply, size_t length, int type) {
  DnsAnswer answer;
  // The upper bound keeps the casts to int below from overflowing.
  if (reply == nullptr || length < kHeaderBytes || length > INT_MAX) return answer;
  if (!(reply[2] & 0x80)) return answer;  // a query, not a response
  answer.authoritative = reply[2] & 0x04;
  answer.truncated = reply[2] & 0x02;
  answer.rcode = reply[3] & 0x0F;
  // An error code is a readable answer in itself, so the records are not parsed.
  if (answer.rcode != 0) {
    answer.valid = true;
    return answer;
  }
  // Capacity of `found` going in, number of entries filled coming out.
  int n = kMaxAddresses;
  int status;
  if (type == 28) {
    ares_addr6ttl found[kMaxAddresses];
    status = ares_parse_aaaa_reply(reply, static_cast<int>(length), nullptr, found, &n);
    for (int i = 0; status == ARES_SUCCESS && i < n; ++i) {
      IpBytes ip;
      std::memcpy(ip.data(), &found[i].ip6addr, 16);
      answer.values.push_back(FormatIp(ip));
    }
  } else {
    ares_addrttl found[kMaxAddresses];
    status = ares_parse_a_reply(reply, static_cast<int>(length), nullptr, found, &n);
    for (int i = 0; status == ARES_SUCCESS && i < n; ++i) {
      IpBytes ip{};
      // IPv4-mapped form: ten zero bytes, ff ff, then the four address bytes, already in network
      // order.
      ip[10] = ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &found[i].ipaddr, 4);
      answer.values.push_back(FormatIp(ip));
    }
  }
  // ARES_ENODATA means no record of this type: valid, with `values` empty.
  if (status != ARES_SUCCESS && status != ARES_ENODATA) return answer;
  // Sorting puts equal addresses side by side, as std::unique needs.
  std::sort(answer.values.begin(), answer.values.end());
  answer.values.erase(std::unique(answer.values.begin(), answer.values.end()), answer.values.end());
  answer.valid = true;
  return answer;
}

std::string DescribeDnsAnswer(const DnsAnswer& answer) {
  std::string text;
  if (!answer.valid) return "unreadable";
  switch (answer.rcode) {
    case 0:
      for (const std::string& v : answer.values) text += (text.empty() ? "" : ",") + v;
      if (text.empty()) text = "no record";
      break;
    case 2:
      text = "SERVFAIL";
      break;
    case 3:
      text = "NXDOMAIN";
      break;
    case 5:
      text = "REFUSED";
      break;
    default:
      text = "rcode " + std::to_string(answer.rcode);
  }
  if (!answer.authoritative) text += " (not authoritative)";
  return text;
}

}  // namespace vorla
