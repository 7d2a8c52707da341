// The floor a pass over many records is compared with: one libcurl handle
// making the same requests back to back on one kept-alive connection.
//
//   curl_baseline API_BASE_URL RECORDS VALUE
//
// For each record r0..: POST Record.List, then POST Record.Ddns with VALUE;
// prints the wall time of all requests in nanoseconds.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s API_BASE_URL RECORDS VALUE\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  int records = std::stoi(argv[2]);
  std::string value = argv[3];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  std::string list = base + "/Record.List", ddns = base + "/Record.Ddns";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i) {
    std::string name = i == 0 ? "home" : i == 1 ? "www" : "r" + std::to_string(i);
    std::string listForm = "domain=example.org&format=json&login_token=12%2Cdemo-token";
    std::string ddnsForm = listForm + "&record_id=" + std::to_string(1000 + i) +
                           "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=" + name + "&value=" + value;
    for (auto [url, form] : {std::pair{&list, &listForm}, std::pair{&ddns, &ddnsForm}}) {
      curl_easy_setopt(h, CURLOPT_URL, url->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
      if (curl_easy_perform(h) != CURLE_OK) return 1;
    }
  }
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%lld\n", static_cast<long long>(ns));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return 0;
}
