// The status server, on libmicrohttpd.
#include "vorla/status_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace vorla {
namespace {

// Older libmicrohttpd handlers return int, newer ones enum MHD_Result.
#if MHD_VERSION >= 0x00097002
using HandlerResult = enum MHD_Result;
#else
using HandlerResult = int;
#endif

// The connection's pool: the request's head (whose limit the handler
// checks, kMaxRequestHead) and the library's own needs. A head too large
// for it is refused by the library itself, with the same statuses.
constexpr size_t kConnectionMemory = 3 * kMaxRequestHead;

// Compares in a time that does not depend on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

HandlerResult sumHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  size_t* sum = static_cast<size_t*>(cls);
  *sum += std::strlen(key) + 2 + (value != nullptr ? std::strlen(value) : 0) + 2;
  return MHD_YES;
}

HandlerResult onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                        const char* version, const char*, size_t* uploadSize, void** context) {
  // A body (none is expected) is read and dropped; the answer goes out
  // with the first call.
  if (*context != nullptr) {
    *uploadSize = 0;
    return MHD_YES;
  }
  static int answered;
  *context = &answered;
  StatusServer::Request request;
  request.method = method;
  request.path = url;
  const char* authorization =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (authorization != nullptr) request.authorization = authorization;
  request.lineBytes = request.method.size() + 1 + request.path.size() + 1 + std::strlen(version);
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, enum MHD_ValueKind, const char* key, const char* value) -> HandlerResult {
        size_t* sum = static_cast<size_t*>(cls);
        *sum += 1 + std::strlen(key) + (value != nullptr ? 1 + std::strlen(value) : 0);
        return MHD_YES;
      },
      &request.lineBytes);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, sumHeader, &request.headerBytes);

  StatusReply reply;
  try {
    reply = static_cast<StatusServer*>(cls)->Answer(request);
  } catch (const std::exception&) {
    reply = StatusReply{500, "internal error\n"};
  }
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
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
  }
  if (reply.status == 405) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW,
                            request.path == "/update" ? "POST" : "GET, HEAD");
  }
  HandlerResult queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

void noLog(void*, const char*, va_list) {}

// Far above kMaxConnections: the library's own limit stops accepting,
// leaving connections waiting unanswered in the kernel's queue; ours
// closes them at once.
constexpr unsigned kLibraryConnectionLimit = 256;

}  // namespace

// The connection count, kept on the server's thread.
struct StatusServerHooks {
  static HandlerResult admit(void* cls, const sockaddr*, socklen_t) {
    return static_cast<StatusServer*>(cls)->connections_ < kMaxConnections ? MHD_YES : MHD_NO;
  }
  static void notify(void* cls, MHD_Connection*, void**, enum MHD_ConnectionNotificationCode code) {
    unsigned& open = static_cast<StatusServer*>(cls)->connections_;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      ++open;
    } else if (open > 0) {
      --open;
    }
  }
};

StatusServer::StatusServer(StatusRoutes routes) : routes_(std::move(routes)) {}

StatusServer::~StatusServer() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

void StatusServer::SetToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}

StatusReply StatusServer::Answer(const Request& request) {
  if (request.lineBytes > kMaxRequestHead) return {414, "request line too long\n"};
  if (request.headerBytes > kMaxRequestHead) return {431, "header fields too large\n"};
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = token_;
  }
  if (!token.empty() && !sameSecret(request.authorization, "Bearer " + token)) {
    return {401, "unauthorized\n"};
  }
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (request.path == "/health")
    return get ? routes_.health() : StatusReply{405, "method not allowed\n"};
  if (request.path == "/status")
    return get ? routes_.status() : StatusReply{405, "method not allowed\n"};
  if (request.path == "/update") {
    return request.method == "POST" ? routes_.update() : StatusReply{405, "method not allowed\n"};
  }
  return {404, "not found\n"};
}

Error StatusServer::Start(const ListenAddress& at) {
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
  if (fd < 0) return Error(std::string("cannot listen there: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!v4) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, static_cast<int>(kMaxConnections)) != 0) {
    int error = errno;
    ::close(fd);
    return Error(std::string("cannot listen there: ") + std::strerror(error));
  }
  daemon_ = MHD_start_daemon(
      MHD_USE_POLL_INTERNAL_THREAD | (v4 ? 0 : MHD_USE_IPv6), 0, &StatusServerHooks::admit, this,
      &onRequest, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_NOTIFY_CONNECTION,
      &StatusServerHooks::notify, this, MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kRequestIdle.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_EXTERNAL_LOGGER, &noLog,
      nullptr, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(fd);
    return Error("cannot listen there: the HTTP server did not start");
  }
  return Error();
}

}  // namespace vorla
