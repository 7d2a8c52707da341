// DNSPod's published contract as docs/dnspod-api.md lists it: each API 3.0
// action's fields with their JSON types and whether they are required, and
// each legacy method's form fields; and EdgeOne's as docs/edgeone-api.md
// lists it, the structures' fields too. The test endpoints hold the
// clients to them, so the pages and the endpoints cannot tell different
// stories.
#ifndef TESTS_SUPPORT_API_CONTRACT_H_
#define TESTS_SUPPORT_API_CONTRACT_H_

#include <map>
#include <set>
#include <string>

namespace testing_support {

struct ContractField {
  // "string", "integer", "boolean", or "array of X" (X: "string" or a
  // structure the same page lists)
  std::string type;
  bool required = false;
};

struct ApiContract {
  // API 3.0: action to its fields by name.
  std::map<std::string, std::map<std::string, ContractField>> api3;
  // Legacy API: method ("Record.List", ...) to its form fields, those of
  // every method included.
  std::map<std::string, std::set<std::string>> legacy;
};

// The contract read from the page once; a page that cannot be read or holds
// no table ends the test program with a message.
const ApiContract& DnspodContract();

// EdgeOne's actions and structures (DescribeZones, ..., AdvancedFilter,
// DnsRecord) to their fields by name, read as DnspodContract's.
const std::map<std::string, std::map<std::string, ContractField>>& EdgeOneContract();

}  // namespace testing_support

#endif  // TESTS_SUPPORT_API_CONTRACT_H_
