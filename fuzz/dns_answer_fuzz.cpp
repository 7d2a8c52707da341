// A name server's answer: any bytes are read without a fault, and what is
// read is consistent (addresses only with NOERROR, each in canonical text,
// IPv4 for "A"; an "AAAA" record may hold an IPv4-mapped address).
#include <cstdint>
#include <cstdlib>

#include "vorla/address.h"
#include "vorla/dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int type : {1, 28}) {
    vorla::DnsAnswer answer = vorla::ReadDnsAnswer(data, size, type);
    vorla::DescribeDnsAnswer(answer);
    if (!answer.values.empty() && (!answer.valid || answer.rcode != 0)) std::abort();
    for (const std::string& value : answer.values) {
      std::optional<vorla::IpBytes> ip = vorla::ParseIp(value);
      if (!ip || vorla::FormatIp(*ip) != value || (type == 1 && !vorla::IsIpv4(*ip))) std::abort();
    }
  }
  return 0;
}
