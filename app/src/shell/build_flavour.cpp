// Compiled into each executable with its own definitions: the product takes the endpoint from the
// build's cache variable and the built-in ICE list; the loopback copy for tests and the demo talks to a
// local server, gathers loopback candidates only and can be driven over WebDriver.
#include "shell/app_config.h"

namespace velarin::app::shell {

BuildFlavour build_flavour() {
  BuildFlavour flavour;
  flavour.signaling_endpoint = VELARIN_SIGNALING_ENDPOINT;
#if VELARIN_LOOPBACK_FLAVOUR
  flavour.ice_config = IceConfig{{IceServer::stun("stun:127.0.0.1:3478")}};
  flavour.allow_loopback_peers = true;
  flavour.allow_automation = true;
#endif
  return flavour;
}

}  // namespace velarin::app::shell
