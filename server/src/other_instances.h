#pragma once
// What the session registry asks of the other servers sharing its sessions through Redis. A server on
// its own has none, and the registry then does exactly what it always did.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "participant_link.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/result.h"

namespace velarin::signal {

// The failed joins counted for an address on every server, and which live server holds what was asked
// for (none: no live server does).
struct HomeLookup {
  std::uint32_t failed_joins = 0;
  std::optional<std::string> home;
};

// What a participant is told when its request needs a server that cannot be reached now.
inline constexpr std::string_view kOtherServerUnreachable =
    "The server holding this session cannot be reached right now; try again shortly";

class OtherInstances {
 public:
  using LookupDone = std::function<void(Result<HomeLookup>)>;
  virtual ~OtherInstances() = default;

  virtual const std::string& instance() const = 0;
  // Redis answers, so other servers can be asked and told.
  virtual bool reachable() const = 0;

  virtual void session_opened(SessionId id, std::chrono::seconds lifetime) = 0;
  virtual void session_closed(SessionId id) = 0;
  virtual void token_issued(std::string_view token, SessionId session, std::chrono::seconds lifetime) = 0;
  virtual void count_failed_join(const std::string& address) = 0;

  virtual void find_session(const std::string& address, SessionId id, LookupDone done) = 0;
  virtual void find_token(const std::string& address, std::string_view token, LookupDone done) = 0;

  // The connection's session lives on `home`: `frames` go there now (as a collaborator `client` already
  // registered here, or as a fresh connection), its later frames through forward().
  virtual void hand_over(std::shared_ptr<ParticipantLink> link, const std::string& home,
                         std::optional<ClientId> client, std::vector<std::string> frames) = 0;
  virtual void forward(ParticipantLink& link, std::string_view text) = 0;
  virtual void forward_gone(ParticipantLink& link, bool orderly) = 0;
};

}  // namespace velarin::signal
