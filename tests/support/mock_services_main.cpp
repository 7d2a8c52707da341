// vorla-mock-services: a loopback echo service and a mock DNSPod API for
// demos, benchmarks and soak runs of the real program.
//
//   vorla-mock-services --config PATH [--records N] [--ip ADDR]
//                       [--echoes N --quorum Q | --interface NAME]
//                       [--tls on] [--echo-close on] [--service legacy|api3|edgeone]
//
// --service names the record service the configuration points at: DNSPod's
// legacy API (the default, with id and token), DNSPod's API 3.0 or EdgeOne
// (both with secret_id and secret_key; the zone example.org, with EdgeOne
// as a zone of NS access that its sections name by zone_id).
// --tls serves both over HTTPS, with certificates signed by a test CA
// (the command "ca" names its PEM file; trust it to reach them);
// --echo-close makes the echo service close the connection after each
// reply, as many public echo services do.
// --echoes lists N echo URLs (paths /1 ... /N of the one echo service) in
// ip_url, with ip_quorum Q; --interface writes ip_interface instead of
// ip_url.
// Writes a configuration for the program to PATH that points at both
// services, prints "ready", then reads commands from standard input, one a
// line, answering each with one line:
//   ip ADDR       the echo service answers ADDR from now on
//   fault NAME    none | echo-html | echo-reset | echo-stall | api-refuse (the
//                 login: vorla pauses the API) | api-reject (every update, as
//                 one record's fault) | api-garbage | api-reset | api-stall |
//                 api-worst (Record.List
//                 answers the largest reply the program reads: the most
//                 records, every field filled, just within the size bound;
//                 the legacy API only)
//   stats         "echo_requests=N api_requests=N echo_connections=N
//                  api_connections=N echo_resumed=N api_resumed=N" (the
//                  last two: TLS connections that resumed a session)
//   records       the zone's records as name=value pairs
//   times         "first_echo=NS last_api=NS": CLOCK_MONOTONIC nanoseconds of
//                 the first echo request and the latest API reply since the
//                 last "reset" (0 when none)
//   reset         forgets those times
//   ca            the PEM file of the test CAs (empty without --tls)
//   quit          stops (so does the end of input)
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/http_server.h"
#include "tests/support/mock_api3.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/mock_edgeone.h"
#include "vorla/dnspod.h"
#include "vorla/http.h"

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockApi3;
using testing_support::MockDnspod;
using testing_support::MockEdgeOne;

namespace {

std::mutex mu;
std::string echoAddress = "198.51.100.7";  // guarded by mu
std::string fault = "none";                // guarded by mu
int64_t firstEcho = 0;                     // guarded by mu
int64_t lastApi = 0;                       // guarded by mu

// The names of the zone's records: home, www, r2, r3, ...
std::string recordName(int i) { return i == 0 ? "home" : i == 1 ? "www" : "r" + std::to_string(i); }

// A Record.List reply of vorla::kMaxRecords records whose text fields are
// as long as the reply bound allows.
std::string worstRecordList() {
  static const char* kFields[] = {
      "id",   "ttl",     "value", "enabled",        "status", "updated_on", "name",
      "line", "line_id", "type",  "monitor_status", "remark", "use_aqb",    "mx"};
  auto record = [](size_t length) {
    std::string text = "{";
    for (const char* field : kFields) {
      if (text.size() > 1) text += ",";
      text += "\"" + std::string(field) + "\":\"" + std::string(length, 'x') + "\"";
    }
    return text + "}";
  };
  const std::string head = "{\"status\":{\"code\":\"1\",\"message\":\"\"},\"records\":[";
  const size_t limit = vorla::HttpOptions().maxBodyBytes;
  size_t length = 1;
  while (head.size() + 2 + vorla::kMaxRecords * (record(length + 1).size() + 1) <= limit) ++length;
  std::string body = head;
  std::string one = record(length);
  for (size_t i = 0; i < vorla::kMaxRecords; ++i) body += (i ? "," : "") + one;
  return body + "]}";
}

// The [common] lines that name where the address comes from.
std::string sources(const HttpServer& echo, int echoes, int quorum,
                    const std::string& interfaceName) {
  if (!interfaceName.empty()) return "ip_interface = " + interfaceName + "\n";
  if (echoes <= 1) return "ip_url = " + echo.Url("/") + "\n";
  std::string urls;
  for (int i = 1; i <= echoes; ++i) urls += " " + echo.Url("/" + std::to_string(i));
  return "ip_url =" + urls + "\nip_quorum = " + std::to_string(quorum) + "\n";
}

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string current(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu);
  return what == "ip" ? echoAddress : fault;
}

// The reply a fault gives a request to the record service instead of its
// own (nullopt: none): `refusal` the login refused, `rejection` an update
// refused, in the service's words; `isUpdate` whether the request sets.
std::optional<HttpReply> apiFault(const std::string& refusal, const std::string& rejection,
                                  bool isUpdate) {
  {
    std::lock_guard<std::mutex> lock(mu);
    lastApi = monotonicNs();
  }
  std::string f = current("fault");
  if (f == "api-refuse") return HttpReply::Text(refusal);
  if (f == "api-reject" && isUpdate) return HttpReply::Text(rejection);
  if (f == "api-garbage") return HttpReply::Text("{\"status\":{\"code\":1", 502);
  HttpReply reply;
  if (f == "api-reset") reply.fault = HttpReply::Fault::kReset;
  if (f == "api-stall") reply.fault = HttpReply::Fault::kNeverAnswer;
  if (reply.fault != HttpReply::Fault::kNone) return reply;
  return std::nullopt;
}

// An API 3.0 error reply, as DNSPod's and EdgeOne's gateway write them.
std::string tencentFailure(const std::string& code) {
  return "{\"Response\":{\"Error\":{\"Code\":\"" + code +
         "\",\"Message\":\"refused\"},\"RequestId\":\"mock\"}}";
}

// The record service the configuration points at, one of three.
struct Api {
  std::string common;                                  // its [common] lines
  std::string sectionLines;                            // each section's own lines
  std::function<HttpServer&()> server;                 // its test server
  std::function<std::string()> records;                // "name=value ..." of the zone
  std::string caFile;                                  // its trust anchor (TLS)
  std::function<std::vector<std::string>()> problems;  // what its checks refused
};

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  int records = 2;
  int echoes = 1, quorum = 1;
  std::string interfaceName;
  bool tls = false, echoClose = false;
  std::string service = "legacy";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--config") configPath = argv[i + 1];
    if (flag == "--records") records = std::stoi(argv[i + 1]);
    if (flag == "--ip") echoAddress = argv[i + 1];
    if (flag == "--echoes") echoes = std::stoi(argv[i + 1]);
    if (flag == "--quorum") quorum = std::stoi(argv[i + 1]);
    if (flag == "--interface") interfaceName = argv[i + 1];
    if (flag == "--tls") tls = std::string(argv[i + 1]) == "on";
    if (flag == "--echo-close") echoClose = std::string(argv[i + 1]) == "on";
    if (flag == "--service") service = argv[i + 1];
  }
  if (configPath.empty() || (service != "legacy" && service != "api3" && service != "edgeone")) {
    std::fprintf(stderr, "usage: %s --config PATH [--records N] [--ip ADDR]\n", argv[0]);
    return 2;
  }

  testing_support::HttpServerOptions echoOptions;
  echoOptions.tls = tls;
  echoOptions.issuer = tls ? "mock" : "";
  echoOptions.closeAfterReply = echoClose;
  HttpServer echo(
      [](const HttpRequest&) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (firstEcho == 0) firstEcho = monotonicNs();
        }
        std::string f = current("fault");
        HttpReply reply = HttpReply::Text(current("ip") + "\n");
        if (f == "echo-html") reply = HttpReply::Text("<html><body>busy</body></html>", 503);
        if (f == "echo-reset") reply.fault = HttpReply::Fault::kReset;
        if (f == "echo-stall") reply.fault = HttpReply::Fault::kNeverAnswer;
        return reply;
      },
      echoOptions);
  std::unique_ptr<MockDnspod> legacy;
  std::unique_ptr<MockApi3> api3;
  std::unique_ptr<MockEdgeOne> edgeone;
  Api api;
  const std::string key = "[common]\nsecret_id = AKIDmock\nsecret_key = mock-secret-key\n";
  if (service == "api3") {
    api3 = std::make_unique<MockApi3>("AKIDmock", "mock-secret-key", tls);
    for (int i = 0; i < records; ++i) {
      api3->AddRecord("example.org", {std::to_string(1000 + i), recordName(i), "A", "192.0.2.1"});
    }
    api3->SetOverride([](const HttpRequest& r) {
      return apiFault(tencentFailure("AuthFailure.SecretIdNotFound"),
                      tencentFailure("InvalidParameter.DomainInvalid"),
                      r.Header("X-TC-Action") != "DescribeRecordList");
    });
    api = {key + "api_url = " + api3->BaseUrl() + "\n",
           "",
           [&]() -> HttpServer& { return api3->server(); },
           [&] {
             std::string out;
             for (const auto& r : api3->Zone("example.org")) out += r.name + "=" + r.value + " ";
             return out;
           },
           api3->caFile(),
           [&] { return api3->TakeProblems(); }};
  } else if (service == "edgeone") {
    edgeone = std::make_unique<MockEdgeOne>("AKIDmock", "mock-secret-key", tls);
    std::string zone = edgeone->AddZone("example.org");
    for (int i = 0; i < records; ++i) {
      testing_support::TeoMockRecord record;
      record.name = recordName(i) + ".example.org";
      record.type = "A";
      record.content = "192.0.2.1";
      edgeone->AddRecord(zone, record);
    }
    edgeone->SetOverride([](const HttpRequest& r) {
      return apiFault(tencentFailure("AuthFailure.SecretIdNotFound"),
                      tencentFailure("InvalidParameterValue.InvalidDnsContent"),
                      r.Header("X-TC-Action") != "DescribeDnsRecords");
    });
    // api_url too is loopback (no section uses DNSPod): the test-only time
    // scale holds only when every API URL is.
    api = {key + "edgeone_url = " + edgeone->BaseUrl() + "\napi_url = " + edgeone->BaseUrl() + "\n",
           "service = edgeone\nzone_id = " + zone + "\n",
           [&]() -> HttpServer& { return edgeone->server(); },
           [&, zone] {
             std::string out;
             for (const auto& r : edgeone->Records(zone)) {
               out += r.name.substr(0, r.name.find('.')) + "=" + r.content + " ";
             }
             return out;
           },
           edgeone->caFile(),
           [&] { return edgeone->TakeProblems(); }};
  } else {
    legacy = std::make_unique<MockDnspod>("12,demo-token", tls, tls ? "mock" : "");
    for (int i = 0; i < records; ++i) {
      legacy->AddRecord("example.org", {std::to_string(1000 + i), recordName(i), "A", "192.0.2.1"});
    }
    legacy->SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
      if (current("fault") == "api-worst" && r.Path() == "/Record.List") {
        static const std::string worst = worstRecordList();
        return HttpReply::Text(worst);
      }
      return apiFault(testing_support::DnspodFailure("-1", "Login failed"),
                      testing_support::DnspodFailure("17", "Record value invalid"),
                      r.Path() != "/Record.List");
    });
    api = {"[common]\nid = 12\ntoken = demo-token\napi_url = " + legacy->BaseUrl() + "\n",
           "",
           [&]() -> HttpServer& { return legacy->server(); },
           [&] {
             std::string out;
             for (const auto& r : legacy->Zone("example.org")) out += r.name + "=" + r.value + " ";
             return out;
           },
           "",
           [] { return std::vector<std::string>(); }};
  }
  // The test CA of the echo (and of the legacy mock), with the API 3.0
  // mocks' own anchor beside it: one file to trust.
  std::string caFile;
  if (tls) {
    caFile = configPath + ".ca.pem";
    std::ofstream out(caFile);
    for (const std::string& from : {testing_support::TestCaFile("mock"), api.caFile}) {
      if (from.empty()) continue;
      std::ifstream in(from);
      out << in.rdbuf();
    }
  }

  std::ostringstream config;
  config << api.common << sources(echo, echoes, quorum, interfaceName);
  for (int i = 0; i < records; ++i) {
    std::string name = recordName(i);
    config << "\n[domain<" << name << ">]\ndomain = example.org\nprefix = " << name << "\n"
           << api.sectionLines;
  }
  FILE* f = std::fopen(configPath.c_str(), "w");
  if (f == nullptr) {
    std::perror(configPath.c_str());
    return 1;
  }
  std::fputs(config.str().c_str(), f);
  std::fclose(f);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command >> arg;
    if (command == "quit") break;
    if (command == "ip" || command == "fault") {
      std::lock_guard<std::mutex> lock(mu);
      (command == "ip" ? echoAddress : fault) = arg;
      std::cout << "ok" << std::endl;
    } else if (command == "stats") {
      std::cout << "echo_requests=" << echo.Requests().size()
                << " api_requests=" << api.server().Requests().size()
                << " echo_connections=" << echo.Connections()
                << " api_connections=" << api.server().Connections()
                << " echo_resumed=" << echo.ResumedConnections()
                << " api_resumed=" << api.server().ResumedConnections() << std::endl;
    } else if (command == "times") {
      std::lock_guard<std::mutex> lock(mu);
      std::cout << "first_echo=" << firstEcho << " last_api=" << lastApi << std::endl;
    } else if (command == "ca") {
      std::cout << caFile << std::endl;
    } else if (command == "reset") {
      std::lock_guard<std::mutex> lock(mu);
      firstEcho = lastApi = 0;
      std::cout << "ok" << std::endl;
    } else if (command == "records") {
      std::cout << api.records() << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  // A request the service would have refused is the client's fault: say so.
  std::vector<std::string> problems = api.problems();
  for (const std::string& p : problems) std::cerr << "refused: " << p << "\n";
  return problems.empty() ? 0 : 1;
}
