#pragma once
// ICE servers handed to the streaming layer. A server that runs a relay sends its entries to hosts and
// collaborators as {"urls":[...],"username":...,"credential":...}, the form browsers take as they are.

#include <optional>
#include <string>
#include <vector>

namespace velarin {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;    // TURN only
  std::optional<std::string> credential;  // TURN only

  // One URL, no credentials; the URL is not validated here.
  static IceServer stun(std::string url);

  bool operator==(const IceServer&) const = default;
};

struct IceConfig {
  std::vector<IceServer> servers;  // in the order offered to the WebRTC stack

  // The built-in public STUN pair. Tests must pass a loopback list instead.
  static IceConfig default_config();

  bool operator==(const IceConfig&) const = default;
};

}  // namespace velarin
