// Requests with libcurl, for the suites.
#include "tests/support/ask.h"

#include <curl/curl.h>

namespace testing_support {
namespace {

// libcurl aborts the transfer when a callback reports a different number of bytes than it was
// handed.
size_t append(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

}  // namespace

Answer Ask(const std::string& method, const std::string& url,
           const std::vector<std::string>& fields, const AskOptions& options) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const std::string& field : fields) headers = curl_slist_append(headers, field.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the word sent; without NOBODY libcurl would wait for a body that an
  // answer to HEAD never carries.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!options.userpwd.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, options.userpwd.c_str());
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The "host!" prefix makes libcurl take the rest as an address or host name, not as an interface
  // name.
  const std::string from = "host!" + options.source;
  if (!options.source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  // On failure the status stays 0, yet the body and headers may hold what arrived before it, such
  // as half an answer at a timeout.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  // libcurl does not copy the header list, so it may be freed only once the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace testing_support
