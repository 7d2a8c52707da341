// One request to a server of the program's (the status server, say) with
// libcurl, as a client on this machine makes it: the answer's status,
// header block and body.
#ifndef TESTS_SUPPORT_ASK_H_
#define TESTS_SUPPORT_ASK_H_

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct Answer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string headers;
};

struct AskOptions {
  std::string userpwd;  // "user:password" for HTTP Basic; empty: none
  std::string caFile;   // the trust anchor of an https URL; empty: the system's
  std::chrono::milliseconds timeout{5000};
  // The address to connect from; empty: the system's choice.
  std::string source = std::string();
};

// `method` (HEAD without a body read, POST with an empty one) of `url`,
// with the header `fields` ("Name: value"), never through a proxy.
Answer Ask(const std::string& method, const std::string& url,
           const std::vector<std::string>& fields = {}, const AskOptions& options = {});

}  // namespace testing_support

#endif  // TESTS_SUPPORT_ASK_H_
