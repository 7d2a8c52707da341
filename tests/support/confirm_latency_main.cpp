// vorla-confirm-latency: the figures of confirm_ns on the real program.
//
//   vorla-confirm-latency VORLA_BINARY [--runs N]
//
// Each run starts the program against a loopback echo service, the mock
// DNSPod and two test DNS servers named in confirm_ns; when the record is
// updated, both servers switch to the new value after a delay drawn from
// 0.5 to 3 s. Prints the time from the switch to the live line (median,
// minimum, maximum of the runs), and the program's RssAnon after a pass
// that changed nothing, after the confirmation of a change, and once its
// thread has ended.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/dns_server.h"
#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

long rssAnonKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VORLA_BINARY [--runs N]\n", argv[0]);
    return 2;
  }
  std::string binary = argv[1];
  int runs = argc >= 4 && std::string(argv[2]) == "--runs" ? std::stoi(argv[3]) : 20;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delayMs(500, 3000);
  std::vector<double> latencies;
  long before = 0, after = 0, idle = 0;
  for (int run = 0; run < runs; ++run) {
    std::mutex mu;
    std::string ip = "192.0.2.1";  // guarded by mu: the record's value at first
    HttpServer echo([&](const HttpRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return HttpReply::Text(ip + "\n");
    });
    MockDnspod mock("12,abc", /*tls=*/false);
    mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    DnsServer ns1, ns2;
    for (DnsServer* s : {&ns1, &ns2}) s->Set("home.example.org", 1, {"192.0.2.1"});
    std::chrono::steady_clock::time_point switched;
    int delay = delayMs(random);
    mock.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
      if (r.Path() == "/Record.Ddns") {
        switched = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        for (DnsServer* s : {&ns1, &ns2}) {
          s->Set("home.example.org", 1, {"198.51.100.7"}, std::chrono::milliseconds(delay));
        }
      }
      return std::nullopt;
    });
    TempDir dir;
    std::string path =
        dir.Write("vorla.ini", "[common]\nid = 12\ntoken = abc\nip_url = " + echo.Url("/") +
                                   "\napi_url = " + mock.BaseUrl() +
                                   "\nconfirm_ns = " + ns1.Endpoint() + " " + ns2.Endpoint() +
                                   "\n[domain<home>]\ndomain = example.org\nprefix = home\n");
    ChildProcess child({binary, "-c", path});
    // The first pass finds the record holding the address: nothing to confirm.
    if (!child.WaitForErr(
            [](const std::string& err) { return err.find("刷新成功") != std::string::npos; })) {
      std::fprintf(stderr, "no first pass: %s\n", child.err().c_str());
      return 1;
    }
    if (run == 0) before = rssAnonKb(child.pid());
    {
      std::lock_guard<std::mutex> lock(mu);
      ip = "198.51.100.7";
    }
    child.Kill(SIGHUP);  // a pass now, with the new address
    if (!child.WaitForErr([](const std::string& err) {
          return err.find("台权威DNS服务器生效") != std::string::npos;
        })) {
      std::fprintf(stderr, "not live: %s\n", child.err().c_str());
      return 1;
    }
    auto live = std::chrono::steady_clock::now();
    latencies.push_back(std::chrono::duration<double, std::milli>(live - switched).count());
    if (run == 0) {
      after = rssAnonKb(child.pid());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      idle = rssAnonKb(child.pid());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("switch to live line, %d runs: median %.0f ms, min %.0f ms, max %.0f ms\n", runs,
              latencies[latencies.size() / 2], latencies.front(), latencies.back());
  std::printf(
      "RssAnon: %ld kB after an unchanged pass, %ld kB when the change is live, %ld kB "
      "once the confirmer's thread ended\n",
      before, after, idle);
  return 0;
}
