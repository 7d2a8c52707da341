// HTTP exchanges over libcurl with a process-wide pool of transfer handles.
#include "vorla/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "cfgdoc/whitespace.h"
#include "vorla/about.h"
#include "vorla/address.h"
#include "vorla/reachable.h"
#include "vorla/trust_store.h"
#include "vorla/url.h"

namespace vorla {
namespace {

constexpr char kIpNotFound[] = "ip not found";
// The failures that are this machine's (IsMachineFailure).
constexpr char kResolverConfiguration[] = "/etc/resolv.conf";
const std::string kResolverFails = "the resolver cannot resolve ";
const std::string kNoBundle = "no CA bundle at ";
constexpr char kNotIpv4[] = "not an IPv4 address";
constexpr char kNotIpv6[] = "not an IPv6 address";
// Idle transfer handles kept, each with the connections it holds open.
constexpr size_t kMaxIdleHandles = 4;
// Idle multi handles kept (one per source that asks for agreement).
constexpr size_t kMaxIdleMultis = 4;
constexpr int kMaxRedirects = 10;

// Where an exchange may be redirected: the API's form carries the login
// token, so it stays on its origin; the echo lookup may move to another
// host but never from https to http.
enum class RedirectRule { kSameOrigin, kNoDowngrade };

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one exchange reads: the body up to `limit` bytes.
struct BodySink {
  std::string body;
  size_t limit = 0;
  bool truncate = false;  // bytes past the limit are dropped, not an error
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    if (sink->truncate) {
      sink->body.append(data, sink->limit - sink->body.size());
      return n;
    }
    sink->overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// Each new TLS connection's context gets the process's parsed trust store
// (libcurl's own CA settings are cleared, so it parses nothing itself).
CURLcode useTrustStore(CURL*, void* sslContext, void* user) {
  X509_STORE* store = static_cast<TrustStore*>(user)->Acquire();
  // Without anchors the context keeps libcurl's empty store: every peer
  // fails verification, as with a missing bundle.
  if (store != nullptr) SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
  return CURLE_OK;
}

// True when libcurl speaks TLS through OpenSSL, whose contexts take a store.
bool tlsIsOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

Error curlError(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail[0] != '\0') message += std::string(": ") + detail;
  return Error(message);
}

}  // namespace

bool IsMachineFailure(const Error& err) {
  const std::string& text = err.message();
  return text.starts_with(std::string("no ") + kResolverConfiguration + ",") ||
         text.starts_with(kResolverFails) || text.starts_with(kNoBundle);
}

std::string EncodeForm(const Form& form) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&](const std::string& text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    escape(key);
    out += '=';
    escape(value);
  }
  return out;
}

std::pair<std::string, Error> ParseEchoReply(std::string_view body, IpFamily family) {
  std::optional<IpBytes> ip = ParseIp(cfgdoc::TrimSpace(body));
  if (!ip) return {std::string(), Error(kIpNotFound)};
  if (family == IpFamily::kIpv4 && !IsIpv4(*ip)) return {std::string(), Error(kNotIpv4)};
  if (family == IpFamily::kIpv6 && IsIpv4(*ip)) return {std::string(), Error(kNotIpv6)};
  return {FormatIp(*ip), Error()};
}

std::string DefaultUserAgent() {
  return std::string("vorla/") + kVersion + " (" + kPublisherEmail + ")";
}

struct HttpClient::Impl {
  HttpOptions options;
  // The anchors of every TLS connection; null where libcurl's TLS is not
  // OpenSSL's (then libcurl reads its own CA settings).
  std::unique_ptr<TrustStore> trust;
  // One lock per kind of data a share holds (DNS cache, TLS sessions, ...).
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  curl_slist* postHeaders = nullptr;

  // A pooled transfer handle, the kind of exchange its options are set for
  // (see kindOf; an exchange of the same kind skips setting them again) and
  // the share it uses, which outlives it.
  struct Pooled {
    CURL* curl;
    int kind;
    std::shared_ptr<CURLSH> share;
  };
  std::mutex poolMu;
  std::vector<Pooled> idle;  // guarded by poolMu; most recently used last
  // The DNS cache and the TLS sessions of the handles made from now on;
  // replaced when the trust anchors are read anew. Guarded by poolMu.
  std::shared_ptr<CURLSH> share;
  int trustReads = 0;  // the anchors' reads `share` belongs to; guarded by poolMu

  // Multi handles of concurrent echo lookups, each with its own
  // connections: one per lookup running, so that lookups of different
  // sources never wait for each other; idle ones are kept for the next.
  std::mutex multiMu;
  std::vector<CURLM*> idleMultis;  // guarded by multiMu
  int multiGeneration = 0;         // guarded by multiMu: the anchors' the idle ones are of

  static constexpr int kUnset = -1;

  // A handle for an exchange of `kind`: the most recently used one set for
  // that kind (it also holds that kind's kept-alive connection); else a new
  // one, so that the echo lookup and the API requests each keep a handle
  // of their own; but while two or more handles of other kinds are idle,
  // the most recently used of them.
  Pooled borrow(int kind) {
    {
      std::lock_guard<std::mutex> lock(poolMu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->kind != kind) continue;
        Pooled handle = *it;
        idle.erase(std::next(it).base());
        return handle;
      }
      if (idle.size() >= 2) {
        Pooled handle = idle.back();
        idle.pop_back();
        return handle;
      }
      if (share == nullptr) share = makeShare();
      return Pooled{curl_easy_init(), kUnset, share};
    }
  }
  void giveBack(Pooled handle) {
    {
      std::lock_guard<std::mutex> lock(poolMu);
      if (idle.size() < kMaxIdleHandles && handle.share == share) {
        idle.push_back(handle);
        return;
      }
    }
    // A burst of overlapping exchanges is over, or the handle's sessions are
    // of anchors read before: keep the pool small and current.
    curl_easy_cleanup(handle.curl);
  }

  // A share of the DNS cache and TLS sessions; null when none can be made.
  std::shared_ptr<CURLSH> makeShare() {
    CURLSH* made = curl_share_init();
    if (made == nullptr) return nullptr;
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Impl*>(user)->shareLocks[data].lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) {
      static_cast<Impl*>(user)->shareLocks[data].unlock();
    };
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC,
                      static_cast<void (*)(CURL*, curl_lock_data, curl_lock_access, void*)>(lock));
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC,
                      static_cast<void (*)(CURL*, curl_lock_data, void*)>(unlock));
    curl_share_setopt(made, CURLSHOPT_USERDATA, this);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return std::shared_ptr<CURLSH>(made, curl_share_cleanup);
  }

  // Before an exchange: anchors that are due (a reload, a day old) are read
  // now, and anchors read anew forget what the old ones verified: a new
  // share (no session is resumed), the idle handles and multi handles closed
  // with their connections; handles in use are closed when given back.
  void refreshTrust() {
    if (trust == nullptr || !trust->Due()) return;
    if (X509_STORE* store = trust->Acquire()) X509_STORE_free(store);
    const int reads = trust->Reads();
    std::vector<Pooled> closing;
    std::vector<CURLM*> closingMultis;
    {
      std::lock_guard<std::mutex> lock(poolMu);
      if (reads == trustReads) return;
      trustReads = reads;
      share = makeShare();
      closing.swap(idle);
    }
    {
      std::lock_guard<std::mutex> lock(multiMu);
      closingMultis.swap(idleMultis);
      ++multiGeneration;
    }
    for (CURLM* multi : closingMultis) curl_multi_cleanup(multi);
    for (Pooled& h : closing) curl_easy_cleanup(h.curl);
  }

  // One exchange: its request, where it is in its redirects, and what it
  // has read. Redirects are followed here, hop by hop, as far as `rule`
  // allows, whether the hops run on curl_easy_perform or a multi handle.
  struct Exchange {
    std::string url;                        // as asked for
    std::string current;                    // this hop's
    const std::string* postBody = nullptr;  // null: a GET
    curl_slist* headers = nullptr;          // of a POST; the default ones when null
    RedirectRule rule = RedirectRule::kNoDowngrade;
    IpFamily family = IpFamily::kAny;
    BodySink sink;
    std::chrono::steady_clock::time_point deadline;
    int redirects = 0;
    long status = 0;  // of the last reply
    bool wantDate = false;
    bool followSeeOther = true;  // 301, 302, 303: repeated as a GET
    std::time_t date = -1;       // of the last reply, when wanted
    // CURLOPT_INTERFACE's text, "if!NAME", when the exchange leaves through
    // interface NAME; empty: as routed.
    std::string interfaceOption;
    char detail[CURL_ERROR_SIZE] = "";
    bool done = false;
    Error err;
  };

  // The options that differ between kinds of exchange: the address
  // family, whether it starts as a POST, and whether it leaves through an
  // interface of its own.
  static int kindOf(const Exchange& x) {
    return (static_cast<int>(x.family) * 2 + (x.postBody != nullptr ? 1 : 0)) * 2 +
           (x.interfaceOption.empty() ? 0 : 1);
  }

  // Sets the options every hop of `x` shares on `h`, which was last set for
  // exchanges of `kind`. Another kind's options are reset first; for the
  // same kind only what points at the exchange is set again (every hop's
  // own options are set by prepare), which spares an unchanged pass most of
  // its work on the handle.
  void configure(Pooled& h, Exchange& x) {
    if (h.kind != kindOf(x)) {
      h.kind = kindOf(x);
      curl_easy_reset(h.curl);
      configureKind(h.curl, h.share.get(), x);
    }
    if (!x.interfaceOption.empty()) {
      curl_easy_setopt(h.curl, CURLOPT_INTERFACE, x.interfaceOption.c_str());
    }
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, x.detail);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &x.sink);
    curl_easy_setopt(h.curl, CURLOPT_PRIVATE, &x);
  }
  // The options of exchanges of `x`'s kind, on a freshly reset `h`.
  void configureKind(CURL* h, CURLSH* share, const Exchange& x) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    if (x.family == IpFamily::kIpv4) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (x.family == IpFamily::kIpv6) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
    // A connection bound to an interface is never kept: an exchange that
    // asks for none may otherwise be given it, and an echo service would
    // see the other uplink's address.
    if (!x.interfaceOption.empty()) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (trust != nullptr &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useTrustStore) == CURLE_OK) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.get());
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
      // libcurl's own cache of a CA store would put the first one it saw
      // back on every connection of a handle for a day, over the store set
      // above: a reload would not take effect.
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    } else {
      if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
      if (!options.caPath.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options.caPath.c_str());
    }
  }

  // The failure `code` of an exchange with `url` when it is this machine's
  // (no resolver configuration, a resolver that fails, no trust anchors):
  // the reason the owner is to read in its own words; else no error.
  Error machineFailure(CURLcode code, const std::string& url) const {
    std::optional<UrlParts> parts = ParseUrl(url);
    const std::string host = parts ? parts->host : std::string("?");
    if (code == CURLE_COULDNT_RESOLVE_HOST) {
      if (::access(kResolverConfiguration, F_OK) != 0) {
        return Error(std::string("no ") + kResolverConfiguration + ", so " + host +
                     " cannot be resolved");
      }
      return Error(kResolverFails + host);
    }
    const bool tls = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
                     code == CURLE_SSL_CONNECT_ERROR;
    if (tls && trust != nullptr) {
      std::string missing = trust->MissingBundle();
      if (!missing.empty()) return Error(kNoBundle + missing);
    }
    return Error();
  }

  // Sets the options of the next hop; false (the exchange failed) when its
  // time is up.
  bool prepare(CURL* h, Exchange& x) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        x.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      x.done = true;
      x.err = curlError(CURLE_OPERATION_TIMEDOUT, "");
      return false;
    }
    curl_easy_setopt(h, CURLOPT_URL, x.current.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (x.postBody != nullptr) {
      // libcurl sets Content-Type: application/x-www-form-urlencoded itself.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.postBody->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, x.postBody->c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers != nullptr ? x.headers : postHeaders);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    }
    x.sink.body.clear();
    x.detail[0] = '\0';
    return true;
  }

  // Reads the outcome of a hop: the exchange is done, or `x.current` is the
  // next hop's URL.
  void complete(CURL* h, Exchange& x, CURLcode code) {
    x.done = true;
    if (x.sink.overflow) {
      x.err = Error("reply body larger than " + std::to_string(x.sink.limit) + " bytes");
      return;
    }
    if (code != CURLE_OK) {
      x.err = machineFailure(code, x.current);
      if (!x.err) x.err = curlError(code, x.detail);
      return;
    }
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    x.status = status;
    curl_header* date = nullptr;
    x.date = -1;
    if (x.wantDate && curl_easy_header(h, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK) {
      x.date = curl_getdate(date->value, nullptr);
    }
    bool seeOther = status == 301 || status == 302 || status == 303;
    if (!seeOther && status != 307 && status != 308) return;
    if (seeOther && !x.followSeeOther) return;  // the final reply
    if (location == nullptr) {
      // A 307 or 308 without Location is the final reply.
      if (seeOther) x.err = Error("redirect " + std::to_string(status) + " without Location");
      return;
    }
    if (x.redirects == kMaxRedirects) {
      x.err = curlError(CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed");
      return;
    }
    std::string next = location;
    if ((x.err = checkRedirect(x.url, x.current, next, x.rule))) return;
    if (seeOther) x.postBody = nullptr;  // repeated as a GET without a body
    x.current = std::move(next);
    ++x.redirects;
    x.done = false;
  }

  void start(Exchange& x, const std::string& url, IpFamily family, size_t limit) {
    x.url = url;
    x.current = url;
    x.family = family;
    x.sink.limit = limit;
  }

  // An exchange's time starts once the anchors are read: reading them (at
  // start-up, after a reload, once a day) is not the peer's delay, and
  // takes long on a slow board.
  void startClock(Exchange& x) { x.deadline = std::chrono::steady_clock::now() + options.timeout; }

  // Whether `x` starts with a TLS connection. Only those need the anchors:
  // a plain exchange leaves them unread (a hop to TLS reads them in the
  // handshake).
  static bool secure(const Exchange& x) {
    return x.url.size() >= 6 && strncasecmp(x.url.c_str(), "https:", 6) == 0;
  }

  // Runs `x` to its end on a pooled handle.
  void perform(Exchange& x) {
    if (secure(x)) refreshTrust();
    startClock(x);
    Pooled h = borrow(kindOf(x));
    if (h.curl == nullptr) {
      x.err = Error("cannot create an HTTP transfer");
      return;
    }
    configure(h, x);
    while (!x.done && prepare(h.curl, x)) complete(h.curl, x, curl_easy_perform(h.curl));
    release(h);
  }

  // Runs every exchange of `xs` at once on the calling thread.
  void performAll(std::vector<Exchange>& xs) {
    if (std::any_of(xs.begin(), xs.end(), secure)) refreshTrust();
    for (Exchange& x : xs) startClock(x);
    CURLM* multi = nullptr;
    int generation;
    {
      std::lock_guard<std::mutex> lock(multiMu);
      generation = multiGeneration;
      if (!idleMultis.empty()) {
        multi = idleMultis.back();
        idleMultis.pop_back();
      }
    }
    if (multi == nullptr) multi = curl_multi_init();
    if (multi == nullptr) {
      for (Exchange& x : xs) {
        x.done = true;
        x.err = Error("cannot create an HTTP transfer");
      }
      return;
    }
    std::vector<Pooled> handles;
    for (Exchange& x : xs) {
      Pooled h = borrow(kindOf(x));
      if (h.curl == nullptr) {
        x.done = true;
        x.err = Error("cannot create an HTTP transfer");
        continue;
      }
      configure(h, x);
      handles.push_back(h);
      if (prepare(h.curl, x)) curl_multi_add_handle(multi, h.curl);
    }
    for (int running = 1; running > 0;) {
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* h = message->easy_handle;
        CURLcode code = message->data.result;
        Exchange* x = nullptr;
        curl_easy_getinfo(h, CURLINFO_PRIVATE, &x);
        curl_multi_remove_handle(multi, h);
        complete(h, *x, code);
        if (!x->done && prepare(h, *x)) {
          curl_multi_add_handle(multi, h);
          running = 1;
        }
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (Pooled& h : handles) release(h);
    std::lock_guard<std::mutex> lock(multiMu);
    if (idleMultis.size() < kMaxIdleMultis && generation == multiGeneration) {
      idleMultis.push_back(multi);
    } else {
      curl_multi_cleanup(multi);
    }
  }

  // What an echo exchange answered: its address, or why there is none.
  static std::pair<std::string, Error> echoAnswer(const Exchange& x, IpFamily family,
                                                  bool requireOk);

  // Returns a handle to the pool; it must not point at an exchange any more.
  void release(Pooled h) {
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_PRIVATE, nullptr);
    giveBack(h);
  }

  // Whether a redirect from `from` to `to` is allowed under `rule`, for an
  // exchange that asked for `url`. URLs are parsed only here: most
  // exchanges are never redirected.
  static Error checkRedirect(const std::string& url, const std::string& from, const std::string& to,
                             RedirectRule rule) {
    std::optional<UrlParts> target = ParseUrl(to);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return Error("redirect to a location that is not http or https refused");
    }
    if (rule == RedirectRule::kSameOrigin) {
      std::optional<UrlParts> origin = ParseUrl(url);
      if (!origin || !SameOrigin(*origin, *target)) {
        return Error("redirect to another origin refused: " + SchemeAndHost(*target));
      }
      return Error();
    }
    std::optional<UrlParts> source = ParseUrl(from);
    if (source && source->scheme == "https" && target->scheme == "http") {
      return Error("redirect from https to http refused: " + SchemeAndHost(*target));
    }
    return Error();
  }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
  if (impl_->options.userAgent.empty()) impl_->options.userAgent = DefaultUserAgent();
  if (tlsIsOpenSsl()) {
    impl_->trust = std::make_unique<TrustStore>(impl_->options.caFile, impl_->options.caPath);
  }
  // No "Expect: 100-continue" round trip before the body.
  impl_->postHeaders = curl_slist_append(nullptr, "Expect:");
}

HttpClient::~HttpClient() {
  for (CURLM* multi : impl_->idleMultis) curl_multi_cleanup(multi);
  for (const Impl::Pooled& h : impl_->idle) curl_easy_cleanup(h.curl);
  impl_->idle.clear();  // then the shares they used
  impl_->share.reset();
  curl_slist_free_all(impl_->postHeaders);
}

void HttpClient::ReloadTrustStore() {
  if (impl_->trust != nullptr) impl_->trust->Reload();
}

int HttpClient::TrustStoreReads() const {
  return impl_->trust != nullptr ? impl_->trust->Reads() : -1;
}

std::pair<std::string, Error> HttpClient::PostFormRequest(const std::string& url,
                                                          const Form& form) {
  std::string body = EncodeForm(form);
  Impl::Exchange x;
  impl_->start(x, url, IpFamily::kAny, impl_->options.maxBodyBytes);
  x.postBody = &body;
  x.rule = RedirectRule::kSameOrigin;
  impl_->perform(x);
  return {std::move(x.sink.body), x.err};
}

std::pair<HttpResponse, Error> HttpClient::PostRequest(const std::string& url,
                                                       const std::vector<std::string>& headers,
                                                       const std::string& body,
                                                       std::optional<size_t> keepAtMost,
                                                       bool followSeeOther) {
  curl_slist* raw = nullptr;
  std::vector<std::string> all = headers;
  all.push_back("Expect:");  // no "100-continue" round trip before the body
  for (const std::string& header : all) {
    curl_slist* next = curl_slist_append(raw, header.c_str());
    if (next == nullptr) {
      curl_slist_free_all(raw);
      return {HttpResponse(), Error("cannot create an HTTP transfer")};
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(raw, curl_slist_free_all);
  Impl::Exchange x;
  impl_->start(x, url, IpFamily::kAny, keepAtMost.value_or(impl_->options.maxBodyBytes));
  x.sink.truncate = keepAtMost.has_value();
  x.postBody = &body;
  x.headers = list.get();
  x.wantDate = true;
  x.followSeeOther = followSeeOther;
  x.rule = RedirectRule::kSameOrigin;
  impl_->perform(x);
  if (x.err) return {HttpResponse(), x.err};
  return {HttpResponse{x.status, std::move(x.sink.body), x.date}, Error()};
}

std::pair<std::string, Error> HttpClient::Impl::echoAnswer(const Exchange& x, IpFamily family,
                                                           bool requireOk) {
  if (x.sink.overflow) return {std::string(), Error(kIpNotFound)};
  if (x.err) return {std::string(), x.err};
  if (requireOk && (x.status < 200 || x.status > 299)) {
    return {std::string(), Error("HTTP status " + std::to_string(x.status))};
  }
  auto [text, err] = ParseEchoReply(x.sink.body, family);
  if (err) return {text, err};
  // Parsed already: the canonical text of an address.
  IpBytes ip = *ParseIp(text);
  if (std::optional<std::string> block = UnreachableBlock(ip, Documentation::kTaken)) {
    return {std::string(), Error(UnreachableReason(ip, *block))};
  }
  return {text, Error()};
}

std::pair<std::string, Error> HttpClient::GetPublicNetworkIp(const std::string& echoUrl,
                                                             IpFamily family, bool requireOk,
                                                             const std::string& interfaceName) {
  Impl::Exchange x;
  impl_->start(x, echoUrl, family, impl_->options.maxEchoBytes);
  if (!interfaceName.empty()) x.interfaceOption = "if!" + interfaceName;
  impl_->perform(x);
  return Impl::echoAnswer(x, family, requireOk);
}

std::vector<std::pair<std::string, Error>> HttpClient::GetPublicNetworkIps(
    const std::vector<std::string>& echoUrls, IpFamily family, bool requireOk,
    const std::string& interfaceName) {
  std::vector<Impl::Exchange> xs(echoUrls.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    impl_->start(xs[i], echoUrls[i], family, impl_->options.maxEchoBytes);
    if (!interfaceName.empty()) xs[i].interfaceOption = "if!" + interfaceName;
  }
  impl_->performAll(xs);
  std::vector<std::pair<std::string, Error>> answers;
  for (const Impl::Exchange& x : xs) answers.push_back(Impl::echoAnswer(x, family, requireOk));
  return answers;
}

}  // namespace vorla
