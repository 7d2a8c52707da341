// The status server, started and moved.
#include "vorla/status_endpoint.h"

namespace vorla {

Error StatusEndpoint::start(const std::string& listen, const std::string& token) {
  auto server = std::make_unique<StatusServer>(routes_);
  // Known before the first request can come.
  server->SetToken(token);
  if (Error err = server->Start(ParseListenAddress(listen).first)) return err;
  server_ = std::move(server);
  listen_ = listen;
  token_ = token;
  return Error();
}

Error StatusEndpoint::Serve(const Config& config) {
  if (config.StatusListen != listen_) {
    const std::string listenBefore = listen_, tokenBefore = token_;
    server_.reset();  // frees the port for a server on it
    listen_.clear();
    serving_ = false;
    if (!config.StatusListen.empty()) {
      if (Error err = start(config.StatusListen, config.StatusToken)) {
        if (!listenBefore.empty()) start(listenBefore, tokenBefore);
        serving_ = server_ != nullptr;
        return Error("status_listen: " + err.message());
      }
    }
    serving_ = server_ != nullptr;
  }
  if (server_) {
    server_->SetToken(config.StatusToken);
    token_ = config.StatusToken;
  }
  return Error();
}

}  // namespace vorla
