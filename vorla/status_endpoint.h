// The status server's life: started where `status_listen` says, given its
// token before it listens, over HTTPS with `status_cert` and `status_key`
// (read at each call), moved when a reload changes the address or the
// certificate, kept where it was (address, token, certificate) when the
// new address cannot be listened on, stopped when the key goes. The daemon calls Serve at start-up
// and at every reload, on its main thread.
#ifndef VORLA_STATUS_ENDPOINT_H_
#define VORLA_STATUS_ENDPOINT_H_

#include <atomic>
#include <memory>
#include <string>

#include "vorla/config.h"
#include "vorla/error.h"
#include "vorla/status_server.h"

namespace vorla {

class StatusEndpoint {
 public:
  // `routes`: the answers of every server it starts.
  explicit StatusEndpoint(StatusRoutes routes) : routes_(std::move(routes)) {}

  // Serves `config`'s status_listen with its status_token (no server when
  // not set). When the new address cannot be listened on, the server that
  // ran still does, as it did, and the error says why: "status_listen:
  // cannot listen there: Address already in use"; so it does when the
  // certificate or key cannot be read or this build has no TLS, naming
  // status_cert or status_key.
  Error Serve(const Config& config);
  // Whether a server runs (passes then report to the status board). Safe
  // from any thread.
  bool Serving() const { return serving_; }

 private:
  // A server on `listen` asking for `token`, or why there is none.
  Error start(const std::string& listen, const std::string& token, const StatusTls& tls);

  const StatusRoutes routes_;
  std::unique_ptr<StatusServer> server_;
  std::string listen_, token_;  // the running server's
  StatusTls tls_;
  std::atomic<bool> serving_{false};
};

}  // namespace vorla

#endif  // VORLA_STATUS_ENDPOINT_H_
