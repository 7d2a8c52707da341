// The program's two HTTP exchanges: a form POST (for the DNSPod API) and the
// public-address lookup (a GET of the echo service), over libcurl.
//
// Every exchange has one overall time limit that covers connecting, TLS,
// redirects and reading the whole reply. Certificates are verified, only
// http and https are spoken (redirects included, at most 10), gzip replies
// are asked for and decompressed, no cookies are kept, and proxies come from
// the usual environment variables. Reply bodies are read whatever the HTTP
// status, up to a bound on their decompressed size.
//
// An HttpClient may be used from several threads at once. Kept-alive
// connections are reused across exchanges and threads: each exchange borrows
// an idle transfer handle (with the connections it keeps) from the client's
// pool and returns it afterwards. A new connection to a host (and port) the
// client has talked to resumes its TLS session where the server allows it
// (one session cache for every exchange), and every TLS connection is
// verified against one trust store, parsed once (see trust_store.h).
#ifndef VORLA_HTTP_H_
#define VORLA_HTTP_H_

#include <chrono>
#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorla/error.h"

namespace vorla {

// Form fields, key to value; sent in ascending byte order of the keys.
using Form = std::map<std::string, std::string>;

// The form as application/x-www-form-urlencoded text: keys in ascending
// byte order, "key=value" joined with "&"; A-Z a-z 0-9 - _ . ~ stay, a space
// becomes "+", every other byte "%XX" with upper-case hex digits.
std::string EncodeForm(const Form& form);

// Which address family an echo lookup asks over and accepts.
enum class IpFamily {
  kAny,   // whichever connects; any address
  kIpv4,  // connects over IPv4 only; an IPv6 reply is "not an IPv4 address"
  kIpv6,  // connects over IPv6 only; an IPv4 reply is "not an IPv6 address"
};

// Whether an exchange failed for a reason of this machine's rather than the
// server's: "no /etc/resolv.conf, so HOST cannot be resolved", "the
// resolver cannot resolve HOST" (a name the resolver could not resolve),
// "no CA bundle at PATH" (a TLS exchange while no trust anchor could be
// read). Exchanges fail with these texts instead of libcurl's.
bool IsMachineFailure(const Error& err);

// Parses the echo service's reply: white space trimmed, then one IPv4 or
// IPv6 address in canonical text; "ip not found" otherwise, and the
// family's error for an address of the other family.
std::pair<std::string, Error> ParseEchoReply(std::string_view body,
                                             IpFamily family = IpFamily::kAny);

struct HttpOptions {
  // The overall limit of one exchange.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // A PEM file of trust anchors, and a directory of hashed ones, to use
  // instead of the system's (see TrustStore).
  std::string caFile;
  std::string caPath;
  // The largest reply body PostFormRequest reads; a larger one fails.
  size_t maxBodyBytes = 8u << 20;
  // The largest echo reply GetPublicNetworkIp reads; a larger one is
  // "ip not found".
  size_t maxEchoBytes = 64u << 10;
  // Sent as User-Agent on every request.
  std::string userAgent;
};

// A reply to PostRequest.
struct HttpResponse {
  long status = 0;
  std::string body;
  // The Date header's time, or -1 when the reply has none that can be read.
  std::time_t date = -1;
};

// The User-Agent the program sends: "vorla/<version> (<contact e-mail>)".
std::string DefaultUserAgent();

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = HttpOptions());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `form` to `url` and returns the whole reply body. On a failed
  // exchange returns the client's error (and no body); when reading the
  // body fails, the bytes read so far with the error. Redirects are
  // followed only within the scheme, host and port of `url` (the form may
  // hold a secret); 301, 302 and 303 repeat the request as a GET without a
  // body, 307 and 308 repeat the POST. A redirect elsewhere fails the
  // exchange with a message naming the refused location's scheme and host.
  std::pair<std::string, Error> PostFormRequest(const std::string& url, const Form& form);

  // POSTs `body` to `url` with `headers` ("Name: value" each, sent as they
  // are; Content-Type among them) and returns the reply's status, body and
  // date, whatever the status. Errors and redirects as PostFormRequest's;
  // without `followSeeOther`, a 301, 302 or 303 is the final reply instead
  // of a GET without the body (307 and 308 are still followed). With
  // `keepAtMost`, the reply body is kept up to that many bytes and the rest
  // read and thrown away, which is no error.
  std::pair<HttpResponse, Error> PostRequest(const std::string& url,
                                             const std::vector<std::string>& headers,
                                             const std::string& body,
                                             std::optional<size_t> keepAtMost = std::nullopt,
                                             bool followSeeOther = true);

  // GETs `echoUrl` and returns the address its body holds, in canonical
  // form; any failure returns the empty text and an error ("ip not found"
  // when the body is not exactly one address). Redirects may lead to
  // another host, but one from https to http fails the exchange. The HTTP
  // status is not looked at unless `requireOk`: then a final status outside
  // 200-299 fails the lookup ("HTTP status N"). With `interfaceName`, the
  // request leaves through that network interface (bound to it, or where
  // the kernel refuses that, from its address), on a connection of its own
  // that is not kept.
  std::pair<std::string, Error> GetPublicNetworkIp(const std::string& echoUrl,
                                                   IpFamily family = IpFamily::kAny,
                                                   bool requireOk = false,
                                                   const std::string& interfaceName = "");

  // Asks every echo service of `echoUrls` at once, on the calling thread
  // (each under its own time limit), and returns their answers in order,
  // as GetPublicNetworkIp would. The concurrent exchanges keep connections
  // of their own, used by one such call at a time.
  std::vector<std::pair<std::string, Error>> GetPublicNetworkIps(
      const std::vector<std::string>& echoUrls, IpFamily family = IpFamily::kAny,
      bool requireOk = false, const std::string& interfaceName = "");

  // The trust anchors are read again before the next exchange (a reload;
  // they are also read again once a day). Anchors read anew forget what the
  // old ones verified: TLS sessions are not resumed and kept connections
  // are closed, so that every later connection is verified against them.
  void ReloadTrustStore();
  // How often they were read; -1 where libcurl reads them itself (tests).
  int TrustStoreReads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorla

#endif  // VORLA_HTTP_H_
