#pragma once
// What the shell asks of a running session. Client ids travel as the shell gave them; the session
// loop parses them when it carries the command out. The level commands are typed so the session
// learns what each collaborator may do from the command itself, never from the payload it sends.

#include <optional>
#include <string>
#include <variant>

#include "velarin/shared/ids.h"
#include "velarin/shared/records.h"

namespace velarin::app::session {

// Lets a waiting collaborator in at `level` (a "PermissionGranted" relay).
struct Admit {
  std::string to;
  PermissionLevel level = PermissionLevel::Observe;
};
// Moves an admitted collaborator to `level` (a "PermissionChanged" relay).
struct ChangeLevel {
  std::string to;
  PermissionLevel level = PermissionLevel::Observe;
};
// Turns a collaborator away (a "PermissionDenied" relay); nothing they send is taken in after it.
struct Refuse {
  std::string to;
};
struct Kick {
  std::string client_id;
  std::optional<std::string> reason;
};
struct StartWebRtc {
  std::string client_id;
};
// Names the driver (none: nobody drives).
struct SetDriver {
  std::optional<std::string> client_id;
};
struct Stop {};
// Queued by the session itself when a collaborator's peer connection failed: a fresh one at its level.
struct RenewPeer {
  ClientId client;
};

using HostCommand = std::variant<Admit, ChangeLevel, Refuse, Kick, StartWebRtc, SetDriver, Stop, RenewPeer>;

}  // namespace velarin::app::session
