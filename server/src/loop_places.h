#pragma once
// The places of one process: its event loops. Notes travel between them as posts to the receiving
// loop's queue (first in, first out, so in the order sent), the directory is a map under a lock, and a
// participant reached from another loop is delivered to by posting to its connection's loop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "session_places.h"

namespace velarin::signal {

class SessionRegistry;

// Which loop holds each session and each resume token; shared by every loop.
class LoopDirectory {
 public:
  std::optional<PlaceId> session_place(SessionId session) const;
  void set_session(SessionId session, std::optional<PlaceId> place);
  std::optional<PlaceId> token_place(std::uint64_t key) const;
  void set_token(std::uint64_t key, std::optional<PlaceId> place);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<SessionId, PlaceId> sessions_;
  std::unordered_map<std::uint64_t, PlaceId> tokens_;
};

struct LoopAddress {
  boost::asio::any_io_executor executor;
  SessionRegistry* registry = nullptr;
};

class LoopPlaces : public Places {
 public:
  // `loops` is indexed by PlaceId and outlives this.
  LoopPlaces(PlaceId here, LoopDirectory& directory, const std::vector<LoopAddress>& loops)
      : here_(here), directory_(directory), loops_(loops) {}

  PlaceId here() const override { return here_; }
  std::optional<PlaceId> session_place(SessionId session) const override {
    return directory_.session_place(session);
  }
  void session_opened(SessionId session) override { directory_.set_session(session, here_); }
  void session_closed(SessionId session) override { directory_.set_session(session, std::nullopt); }
  std::optional<PlaceId> token_place(std::uint64_t key) const override { return directory_.token_place(key); }
  void token_kept(std::uint64_t key, bool kept) override {
    directory_.set_token(key, kept ? std::optional<PlaceId>(here_) : std::nullopt);
  }
  std::shared_ptr<RemoteLink> remote_link(std::shared_ptr<ParticipantLink> local) override;
  void send(PlaceId to, PlaceNote note) override;

 private:
  PlaceId here_;
  LoopDirectory& directory_;
  const std::vector<LoopAddress>& loops_;
};

}  // namespace velarin::signal
