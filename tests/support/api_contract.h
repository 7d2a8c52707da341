// DNSPod's published contract as docs/dnspod-api.md lists it: each API 3.0
// action's fields with their JSON types and whether they are required, and
// each legacy method's form fields. The test endpoints hold the clients to
// it, so the page and the endpoints cannot tell different stories.
#ifndef TESTS_SUPPORT_API_CONTRACT_H_
#define TESTS_SUPPORT_API_CONTRACT_H_

#include <map>
#include <set>
#include <string>

namespace testing_support {

struct ContractField {
  std::string type;  // "string" or "integer"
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

}  // namespace testing_support

#endif  // TESTS_SUPPORT_API_CONTRACT_H_
