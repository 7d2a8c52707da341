// URL text taken apart with libcurl's parser, for the checks made on the
// configured URLs and on the locations that redirects point to.
#ifndef VORLA_URL_H_
#define VORLA_URL_H_

#include <optional>
#include <string>

namespace vorla {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  long port = 0;       // the scheme's default port when none is written
  bool portWritten = false;
  std::string path;  // "/" when none is written
  bool hasUserInfo = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Parses an absolute URL of any scheme; nullopt when `url` is not one or
// has no host.
std::optional<UrlParts> ParseUrl(const std::string& url);

// "scheme://host" of `parts`, for messages.
std::string SchemeAndHost(const UrlParts& parts);

// The Host header's value for `parts`: the host, and ":port" when a port
// other than the scheme's default is written.
std::string HostHeader(const UrlParts& parts);

// True when `a` and `b` have the same scheme, host and port.
bool SameOrigin(const UrlParts& a, const UrlParts& b);

// True for "localhost", "[::1]" and the addresses of 127.0.0.0/8: a host
// that never leaves this machine.
bool IsLoopbackHost(const std::string& host);

}  // namespace vorla

#endif  // VORLA_URL_H_
