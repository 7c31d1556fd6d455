#include "velarin/shared/ice.h"

#include <utility>

namespace velarin {

IceServer IceServer::stun(std::string url) {
  IceServer server;
  server.urls.push_back(std::move(url));
  return server;
}

IceConfig IceConfig::default_config() {
  IceConfig config;
  config.servers.push_back(IceServer::stun("stun:stun.l.google.com:19302"));
  config.servers.push_back(IceServer::stun("stun:stun1.l.google.com:19302"));
  return config;
}

}  // namespace velarin
