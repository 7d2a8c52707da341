// The status server, on libmicrohttpd driven from a thread of its own.
#include "vorla/status_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "vorla/address.h"

namespace vorla {
namespace {

// Older libmicrohttpd handlers return int, newer ones enum MHD_Result.
#if MHD_VERSION >= 0x00097002
using HandlerResult = enum MHD_Result;
#else
using HandlerResult = int;
#endif

// The connection's pool: the request's head (whose limits the handler
// checks, kMaxRequestHead each for the line and the fields) and what the
// library keeps of it: a record of some 56 bytes for every query argument
// and header field, of which a line and fields within the limits hold at
// most a few thousand. Larger than 32 KiB, the library maps it, so that
// only the pages a request touches are memory.
constexpr size_t kConnectionMemory = 384 * 1024;

// Queued connections the kernel keeps until the thread accepts them (and
// closes those beyond the limits at once).
constexpr int kListenBacklog = 128;

// Compares in a time that does not depend on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// The credentials of "Bearer CREDENTIALS", the scheme in any case (RFC
// 9110); nothing for another scheme.
std::string bearerCredentials(const std::string& authorization) {
  if (authorization.size() < 7 || ::strncasecmp(authorization.c_str(), "bearer ", 7) != 0) {
    return std::string();
  }
  size_t start = authorization.find_first_not_of(' ', 7);
  return start == std::string::npos ? std::string() : authorization.substr(start);
}

// A Host (or an origin's host and port) that names this machine: a
// loopback literal or "localhost", with a port or none. `*port` is the
// port written, 0 when none.
bool namesLoopback(const std::string& hostPort, int* port) {
  std::string host, portText;
  bool bracketed = !hostPort.empty() && hostPort[0] == '[';
  size_t colon = std::string::npos;
  if (bracketed) {
    size_t close = hostPort.find(']');
    if (close == std::string::npos) return false;
    host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
  }
  *port = 0;
  if (colon != std::string::npos) {
    portText = hostPort.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    *port = std::stoi(portText);
    if (*port < 1 || *port > 65535) return false;
  }
  if (!bracketed && ::strcasecmp(host.c_str(), "localhost") == 0) return true;
  std::optional<IpBytes> ip = ParseIp(host);
  if (!ip || bracketed == IsIpv4(*ip)) return false;
  ListenAddress address;
  address.ip = *ip;
  return address.Loopback();
}

// Whether `origin` is this server's own: http://, a loopback host, and the
// port it listens on.
bool sameOrigin(const std::string& origin, int port) {
  const std::string scheme = "http://";
  if (origin.size() <= scheme.size() || ::strncasecmp(origin.c_str(), scheme.c_str(), 7) != 0) {
    return false;
  }
  int written = 0;
  if (!namesLoopback(origin.substr(scheme.size()), &written)) return false;
  return (written == 0 ? 80 : written) == port;
}

HandlerResult sumHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  size_t* sum = static_cast<size_t*>(cls);
  *sum += std::strlen(key) + 2 + (value != nullptr ? std::strlen(value) : 0) + 2;
  return MHD_YES;
}

HandlerResult sumArgument(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  size_t* sum = static_cast<size_t*>(cls);
  *sum += 1 + std::strlen(key) + (value != nullptr ? 1 + std::strlen(value) : 0);
  return MHD_YES;
}

std::string field(MHD_Connection* connection, const char* name, bool* present = nullptr) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (present != nullptr) *present = value != nullptr;
  return value != nullptr ? value : "";
}

void noLog(void*, const char*, va_list) {}

// Far above kMaxConnections: the library's own limit stops accepting,
// leaving connections waiting unanswered in the kernel's queue; ours
// closes them at once.
constexpr unsigned kLibraryConnectionLimit = 256;

// A peer's address as a key, and whether it is loopback.
std::string addressKey(const sockaddr* address, bool* loopback) {
  *loopback = false;
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    *loopback = bytes[0] == 127;
    return std::string(reinterpret_cast<const char*>(bytes), 4);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    *loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return std::string();
}

// The text of an address key: "192.0.2.1", "2001:db8::1"; empty for none.
std::string addressText(const std::string& key) {
  IpBytes ip{};
  if (key.size() == 4) {
    ip[10] = ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, key.data(), 4);
  } else if (key.size() == 16) {
    std::memcpy(ip.data(), key.data(), 16);
  } else {
    return std::string();
  }
  return FormatIp(ip);
}

}  // namespace

std::string ClientGroup(const std::string& key) {
  return key.size() == 16 ? key.substr(0, 8) : key;
}

bool StatusServerSpeaksTls() { return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES; }

// One open connection, on the server's thread.
struct StatusServer::Client {
  int fd = -1;
  std::string group;      // ClientGroup of its address
  bool loopback = false;  // on this machine
  uint64_t order = 0;     // when it began to wait for a head, in the server's count
  bool answered = false;  // a request of it was answered
  std::chrono::steady_clock::time_point deadline;
  bool cut = false;        // shut down (its deadline, or room made); the library closes it next
  bool busy = false;       // its request's head was read (it is not waiting for one)
  bool held = false;       // its request was read and waits for a later answer
  bool answering = false;  // its answer was queued; the request completes next
};

// A request whose answer comes later: its connection is suspended until
// Give resumes it; the answer goes out when the library asks again.
struct StatusServer::Held : LaterReply {
  std::mutex mu;
  MHD_Connection* connection = nullptr;         // guarded by mu; null once given
  std::optional<StatusReply> reply;             // guarded by mu; given, not yet sent
  std::chrono::steady_clock::time_point until;  // then the hold's timeout is given
  int resumeFd = -1;  // the server's: written so that its thread resumes the connection

  bool Waiting() {
    std::lock_guard<std::mutex> lock(mu);
    return connection != nullptr;
  }

  void Give(StatusReply given) override {
    std::lock_guard<std::mutex> lock(mu);
    if (connection == nullptr) return;
    reply = std::move(given);
    MHD_resume_connection(connection);
    connection = nullptr;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(resumeFd, &one, sizeof one);
  }
};

// The library's callbacks, with access to the server.
struct StatusServerHooks {
  static HandlerResult admit(void* cls, const sockaddr* address, socklen_t) {
    auto* server = static_cast<StatusServer*>(cls);
    bool loopback = false;
    std::string key = addressKey(address, &loopback);
    // A client on this machine that asked the listen address itself comes
    // from it.
    loopback = loopback || key == server->listenKey_;
    const std::string group = ClientGroup(key);
    // Clients shut out at their deadline no longer hold a slot, though the
    // library may close them a moment later.
    size_t open = 0, fromGroup = 0, waitingFromGroup = 0;
    // (A connection whose answer went out ends on its own; it is counted
    // against its address only.)
    for (const auto& [context, client] : server->clients_) {
      if (client->cut) continue;
      if (!client->answering) ++open;
      if (client->group != group || client->loopback != loopback) continue;
      ++fromGroup;
      if (!client->busy) ++waitingFromGroup;
    }
    if (!loopback) {
      // A client whose heads trickle makes room for its own next one.
      if (waitingFromGroup >= kMaxWaitingPerAddress) {
        server->cutOldestWaiting(&group);
        --open, --fromGroup;
      }
      if (fromGroup >= kMaxPerAddress) return MHD_NO;
    }
    // One slot is kept for this machine's clients (a local health check);
    // when the others are all taken, the connection that has waited longest
    // for a head makes room.
    const size_t limit = loopback ? kMaxConnections : kMaxConnections - 1;
    if (open >= limit && !server->cutOldestWaiting(nullptr)) return MHD_NO;
    return MHD_YES;
  }

  static void notify(void* cls, MHD_Connection* connection, void** context,
                     enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<StatusServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto client = std::make_unique<StatusServer::Client>();
      // Each answer is read before the next call: the library may give
      // every call the same place (libmicrohttpd 1.0 does).
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      client->fd = info != nullptr ? info->connect_fd : -1;
      info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      std::string key =
          addressKey(info != nullptr ? info->client_addr : nullptr, &client->loopback);
      client->loopback = client->loopback || key == server->listenKey_;
      client->group = ClientGroup(key);
      client->deadline = std::chrono::steady_clock::now() + server->deadline_;
      client->order = ++server->accepted_;
      *context = client.get();
      server->clients_[client.get()] = std::move(client);
      return;
    }
    server->clients_.erase(*context);
  }

  // A request was answered (or its connection went): the next one has its
  // own time, and a held one is forgotten.
  static void completed(void* cls, MHD_Connection* connection, void** context,
                        enum MHD_RequestTerminationCode) {
    auto* server = static_cast<StatusServer*>(cls);
    if (context != nullptr && *context != nullptr) server->held_.erase(*context);
    if (StatusServer::Client* done = client(server, connection)) {
      done->deadline = std::chrono::steady_clock::now() + server->deadline_;
      done->held = done->busy = done->answering = false;
      done->answered = true;
      done->order = ++server->accepted_;
    }
  }

  static HandlerResult request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char* version, const char*,
                               size_t* uploadSize, void** context) {
    // A body (none is expected) is read and dropped; the answer goes out
    // with the first call, or when a held request is resumed.
    static int answered;
    auto* server = static_cast<StatusServer*>(cls);
    if (*context != nullptr) {
      *uploadSize = 0;
      if (*context != &answered) return resumed(server, connection, *context);
      return MHD_YES;
    }
    *context = &answered;
    // The head is complete: the connection no longer waits for one.
    if (StatusServer::Client* reading = client(server, connection)) reading->busy = true;
    StatusServer::Request request;
    request.method = method;
    request.path = url;
    request.authorization = field(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    request.host = field(connection, MHD_HTTP_HEADER_HOST);
    request.origin = field(connection, "Origin", &request.hasOrigin);
    request.lineBytes = request.method.size() + 1 + request.path.size() + 1 + std::strlen(version);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, sumArgument, &request.lineBytes);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, sumHeader, &request.headerBytes);

    if (request.path == "/nic/update" && server->routes_.push && server->routes_.pushing()) {
      return push(server, connection, request, context);
    }
    StatusReply reply;
    try {
      reply = server->Answer(request, server->port_);
    } catch (const std::exception&) {
      reply = StatusReply{500, "internal error\n"};
    }
    return send(server, connection, request.path, reply);
  }

  // GET /nic/update: the owner's answer, now or later; the connection is
  // suspended either way and resumed once the answer is there.
  static HandlerResult push(StatusServer* server, MHD_Connection* connection,
                            const StatusServer::Request& request, void** context) {
    if (request.lineBytes > kMaxRequestHead) {
      return send(server, connection, request.path, {414, "request line too long\n"});
    }
    if (request.headerBytes > kMaxRequestHead) {
      return send(server, connection, request.path, {431, "header fields too large\n"});
    }
    if (request.method != "GET" && request.method != "HEAD") {
      return send(server, connection, request.path, {405, "method not allowed\n"});
    }
    auto held = std::make_shared<StatusServer::Held>();
    held->connection = connection;
    held->until = std::chrono::steady_clock::now() + server->routes_.hold;
    held->resumeFd = server->resume_;
    *context = held.get();
    server->held_[held.get()] = held;
    if (StatusServer::Client* holding = client(server, connection)) holding->held = true;
    PushHttpRequest push;
    auto argument = [connection](const char* name) -> std::optional<std::string> {
      const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    push.hostname = argument("hostname");
    push.myip = argument("myip");
    push.myipv6 = argument("myipv6");
    push.authorization = field(connection, MHD_HTTP_HEADER_AUTHORIZATION, &push.hasAuthorization);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    bool loopback = false;
    push.client = addressKey(info != nullptr ? info->client_addr : nullptr, &loopback);
    push.clientText = addressText(push.client);
    MHD_suspend_connection(connection);
    std::optional<StatusReply> now;
    try {
      now = server->routes_.push(push, held);
    } catch (const std::exception&) {
      now = StatusReply{500, "internal error\n"};
    }
    if (now) held->Give(std::move(*now));
    return MHD_YES;
  }

  // A held request asked again: its answer, when given.
  static HandlerResult resumed(StatusServer* server, MHD_Connection* connection, void* context) {
    auto it = server->held_.find(context);
    if (it == server->held_.end()) return MHD_YES;
    std::shared_ptr<StatusServer::Held> held = it->second;
    std::optional<StatusReply> reply;
    {
      std::lock_guard<std::mutex> lock(held->mu);
      reply = std::move(held->reply);
    }
    if (!reply) return MHD_YES;
    // The entry stays until the request completes: its key is the held
    // answer's address, which must not be reused by another request's
    // while the library still knows this one by it.
    return send(server, connection, "/nic/update", *reply);
  }

  // The connection's own record, or nullptr.
  static StatusServer::Client* client(StatusServer* server, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr) return nullptr;
    auto it = server->clients_.find(info->socket_context);
    return it != server->clients_.end() ? it->second.get() : nullptr;
  }

  static HandlerResult send(StatusServer* server, MHD_Connection* connection,
                            const std::string& path, const StatusReply& reply) {
    // Answered: the connection ends its request on its own now, and takes
    // no slot from a new one.
    if (StatusServer::Client* answered = client(server, connection)) answered->answering = true;
#if MHD_VERSION >= 0x00097701
    MHD_Response* response =
        MHD_create_response_from_buffer_copy(reply.body.size(), reply.body.data());
#else
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
#endif
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (reply.retryAfter > 0) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                              std::to_string(reply.retryAfter).c_str());
    }
    if (reply.status == 401) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                              reply.challenge.empty() ? "Bearer" : reply.challenge.c_str());
    }
    if (reply.status == 405) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW,
                              path == "/update" ? "POST" : "GET, HEAD");
    }
    HandlerResult queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }
};

StatusServer::StatusServer(StatusRoutes routes, std::chrono::milliseconds deadline)
    : routes_(std::move(routes)), deadline_(deadline) {}

StatusServer::~StatusServer() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  // The library may not stop with a connection suspended: each held one is
  // answered as its hold's end would.
  for (auto& [key, held] : held_) held->Give(routes_.holdTimeout);
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (wake_ >= 0) ::close(wake_);
  if (resume_ >= 0) ::close(resume_);
}

void StatusServer::SetToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}

StatusReply StatusServer::Answer(const Request& request, int port) {
  if (request.lineBytes > kMaxRequestHead) return {414, "request line too long\n"};
  if (request.headerBytes > kMaxRequestHead) return {431, "header fields too large\n"};
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = token_;
  }
  if (token.empty()) {
    // Without a token the server is on loopback: a page elsewhere must not
    // reach it through a name that resolves here (DNS rebinding), nor make
    // a browser post to it.
    int written = 0;
    if (!request.host.empty() && !namesLoopback(request.host, &written)) {
      return {421, "misdirected request: the Host is not this server's\n"};
    }
    if (request.path == "/update" && request.hasOrigin && !sameOrigin(request.origin, port)) {
      return {403, "forbidden: a request from another origin\n"};
    }
  } else if (!sameSecret(bearerCredentials(request.authorization), token)) {
    return {401, "unauthorized\n"};
  }
  const bool get = request.method == "GET" || request.method == "HEAD";
  const StatusReply notAllowed{405, "method not allowed\n"};
  if (request.path == "/health") return get ? routes_.health() : notAllowed;
  if (request.path == "/live") return get ? routes_.live() : notAllowed;
  if (request.path == "/status") return get ? routes_.status() : notAllowed;
  if (request.path == "/update") return request.method == "POST" ? routes_.update() : notAllowed;
  return {404, "not found\n"};
}

void StatusServer::cut(Client& client) {
  // The library sees the end of the connection and closes it.
  ::shutdown(client.fd, SHUT_RDWR);
  client.cut = true;
}

bool StatusServer::cutOldestWaiting(const std::string* group) {
  // A connection idle since its last answer goes before one that has yet
  // to send its first head (a client that closed it may not have been
  // noticed yet); of either kind, the one that has waited longest.
  Client* oldest = nullptr;
  auto before = [](const Client& a, const Client& b) {
    if (a.answered != b.answered) return a.answered;
    return a.order < b.order;
  };
  for (auto& [context, client] : clients_) {
    if (client->cut || client->busy) continue;
    if (group != nullptr && (client->group != *group || client->loopback)) continue;
    if (oldest == nullptr || before(*client, *oldest)) oldest = client.get();
  }
  if (oldest == nullptr) return false;
  cut(*oldest);
  return true;
}

void StatusServer::loop() {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  const int events = info != nullptr ? info->epoll_fd : -1;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    long long timeout = -1;
    MHD_UNSIGNED_LONG_LONG library = 0;
    if (MHD_get_timeout(daemon_, &library) == MHD_YES) {
      timeout = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(library, INT_MAX));
    }
    auto earliest = [&](std::chrono::steady_clock::time_point when) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
      left = std::max<long long>(left, 0);
      if (timeout < 0 || left < timeout) timeout = left;
    };
    for (const auto& [key, client] : clients_) {
      if (!client->cut && !client->held) earliest(client->deadline);
    }
    for (const auto& [key, held] : held_) {
      if (held->Waiting()) earliest(held->until);
    }
    pollfd fds[3] = {{events, POLLIN, 0}, {wake_, POLLIN, 0}, {resume_, POLLIN, 0}};
    int ready = ::poll(fds, 3, static_cast<int>(timeout));
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (fds[2].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(resume_, &count, sizeof count);
    }
    now = std::chrono::steady_clock::now();
    for (auto& [key, held] : held_) {
      if (held->until <= now && held->Waiting()) held->Give(routes_.holdTimeout);
    }
    for (auto& [key, client] : clients_) {
      if (!client->cut && !client->held && client->deadline <= now) cut(*client);
    }
    MHD_run(daemon_);
  }
}

namespace {

// A socket listening on `at` (SOCK_CLOEXEC: no program vorla starts
// inherits it), or why there is none.
std::pair<int, Error> listeningSocket(const ListenAddress& at) {
  const bool v4 = IsIpv4(at.ip);
  sockaddr_storage address{};
  socklen_t length;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(at.port));
    std::memcpy(&in->sin_addr, at.ip.data() + 12, 4);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(at.port));
    std::memcpy(&in6->sin6_addr, at.ip.data(), 16);
    length = sizeof *in6;
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, Error(std::string("cannot listen there: ") + std::strerror(errno))};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!v4) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    int error = errno;
    ::close(fd);
    return {-1, Error(std::string("cannot listen there: ") + std::strerror(error))};
  }
  return {fd, Error()};
}

}  // namespace

Error StatusServer::Start(const ListenAddress& at, const StatusTls& tls) {
  const bool v4 = IsIpv4(at.ip);
  auto [fd, err] = listeningSocket(at);
  if (err) return err;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  resume_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0 || resume_ < 0) {
    ::close(fd);
    return Error(std::string("cannot listen there: ") + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                   : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  listenKey_ = v4 ? std::string(reinterpret_cast<const char*>(at.ip.data() + 12), 4)
                  : std::string(reinterpret_cast<const char*>(at.ip.data()), 16);
  tls_ = tls;
  const bool secure = !tls_.cert.empty();
  // A held request is suspended until its answer comes (pushes only).
  unsigned flags = MHD_USE_EPOLL | (v4 ? 0 : MHD_USE_IPv6) |
                   (routes_.push ? MHD_ALLOW_SUSPEND_RESUME : 0) | (secure ? MHD_USE_TLS : 0);
  // The certificate and key, when there are (the array's end alone else).
  MHD_OptionItem options[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_.cert.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_.key.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  daemon_ = MHD_start_daemon(
      flags, 0, &StatusServerHooks::admit, this, &StatusServerHooks::request, this,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_NOTIFY_CONNECTION, &StatusServerHooks::notify, this,
      MHD_OPTION_NOTIFY_COMPLETED, &StatusServerHooks::completed, this, MHD_OPTION_CONNECTION_LIMIT,
      kLibraryConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(kRequestIdle.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_EXTERNAL_LOGGER, &noLog, nullptr, MHD_OPTION_ARRAY,
      secure ? options : options + 2, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(fd);
    return Error("cannot listen there: the HTTP server did not start");
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::exception&) {
    return Error("cannot listen there: no thread for the HTTP server");
  }
  return Error();
}

}  // namespace vorla
