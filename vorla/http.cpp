// HTTP exchanges over libcurl with a process-wide pool of transfer handles.
#include "vorla/http.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "cfgdoc/whitespace.h"
#include "vorla/about.h"
#include "vorla/address.h"
#include "vorla/url.h"

namespace vorla {
namespace {

constexpr char kIpNotFound[] = "ip not found";
// Idle transfer handles kept, each with the connections it holds open.
constexpr size_t kMaxIdleHandles = 4;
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
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

Error curlError(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail[0] != '\0') message += std::string(": ") + detail;
  return Error(message);
}

}  // namespace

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

std::pair<std::string, Error> ParseEchoReply(std::string_view body) {
  std::optional<IpBytes> ip = ParseIp(cfgdoc::TrimSpace(body));
  if (!ip) return {std::string(), Error(kIpNotFound)};
  return {FormatIp(*ip), Error()};
}

std::string DefaultUserAgent() {
  return std::string("vorla/") + kVersion + " (" + kPublisherEmail + ")";
}

struct HttpClient::Impl {
  HttpOptions options;
  CURLSH* share = nullptr;
  // One lock per kind of data the share holds (DNS cache, TLS sessions, ...).
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  curl_slist* postHeaders = nullptr;

  std::mutex poolMu;
  std::vector<CURL*> idle;  // guarded by poolMu; most recently used last

  CURL* borrow() {
    {
      std::lock_guard<std::mutex> lock(poolMu);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  void giveBack(CURL* handle) {
    {
      std::lock_guard<std::mutex> lock(poolMu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    // A burst of overlapping exchanges is over: keep the pool small.
    curl_easy_cleanup(handle);
  }

  // Runs one exchange on a pooled handle: a GET when `postBody` is null,
  // else a POST of it; redirects are followed here, hop by hop, as far as
  // `rule` allows.
  Error perform(const std::string& url, const std::string* postBody, RedirectRule rule,
                BodySink* sink) {
    CURL* h = borrow();
    if (h == nullptr) return Error("cannot create an HTTP transfer");
    // Options are set anew for every exchange; the handle keeps only its
    // connection cache between uses.
    curl_easy_reset(h);
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    Error err = follow(h, url, postBody, rule, sink, detail);
    // The handle must not point at this stack frame once it is back in the pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    giveBack(h);
    return err;
  }

  Error follow(CURL* h, const std::string& url, const std::string* postBody, RedirectRule rule,
               BodySink* sink, char* detail) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + options.timeout;
    std::optional<UrlParts> origin = ParseUrl(url);
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return curlError(CURLE_OPERATION_TIMEDOUT, "");
      curl_easy_setopt(h, CURLOPT_URL, current.c_str());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      if (postBody != nullptr) {
        // libcurl sets Content-Type: application/x-www-form-urlencoded itself.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, postHeaders);
      } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      }
      sink->body.clear();
      detail[0] = '\0';
      CURLcode code = curl_easy_perform(h);
      if (sink->overflow) {
        return Error("reply body larger than " + std::to_string(sink->limit) + " bytes");
      }
      if (code != CURLE_OK) return curlError(code, detail);
      long status = 0;
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      bool seeOther = status == 301 || status == 302 || status == 303;
      if (!seeOther && status != 307 && status != 308) return Error();
      if (location == nullptr) {
        // A 307 or 308 without Location is the final reply.
        if (seeOther) return Error("redirect " + std::to_string(status) + " without Location");
        return Error();
      }
      if (redirects == kMaxRedirects) {
        return curlError(CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed");
      }
      std::string next = location;
      if (Error refused = checkRedirect(origin, current, next, rule)) return refused;
      if (seeOther) postBody = nullptr;  // repeated as a GET without a body
      current = std::move(next);
    }
  }

  static Error checkRedirect(const std::optional<UrlParts>& origin, const std::string& from,
                             const std::string& to, RedirectRule rule) {
    std::optional<UrlParts> target = ParseUrl(to);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return Error("redirect to a location that is not http or https refused");
    }
    if (rule == RedirectRule::kSameOrigin) {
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
  impl_->share = curl_share_init();
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].unlock();
  };
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC,
                    static_cast<void (*)(CURL*, curl_lock_data, curl_lock_access, void*)>(lock));
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC,
                    static_cast<void (*)(CURL*, curl_lock_data, void*)>(unlock));
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // No "Expect: 100-continue" round trip before the body.
  impl_->postHeaders = curl_slist_append(nullptr, "Expect:");
}

HttpClient::~HttpClient() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  curl_share_cleanup(impl_->share);
  curl_slist_free_all(impl_->postHeaders);
}

std::pair<std::string, Error> HttpClient::PostFormRequest(const std::string& url,
                                                          const Form& form) {
  std::string body = EncodeForm(form);
  BodySink sink;
  sink.limit = impl_->options.maxBodyBytes;
  Error err = impl_->perform(url, &body, RedirectRule::kSameOrigin, &sink);
  return {std::move(sink.body), err};
}

std::pair<std::string, Error> HttpClient::GetPublicNetworkIp(const std::string& echoUrl) {
  BodySink sink;
  sink.limit = impl_->options.maxEchoBytes;
  Error err = impl_->perform(echoUrl, nullptr, RedirectRule::kNoDowngrade, &sink);
  if (sink.overflow) return {std::string(), Error(kIpNotFound)};
  if (err) return {std::string(), err};
  return ParseEchoReply(sink.body);
}

}  // namespace vorla
