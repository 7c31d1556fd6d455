/*
 * Lets event loops in one process work on each other's sessions without touching each other's
 * objects. The directory, shared under a mutex, tells which loop holds a session or token; notes
 * and deliveries are posted to the loop that owns their target and run there.
 */
#include "loop_places.h"

#include <boost/asio/post.hpp>

#include "session_registry.h"

namespace velarin::signal {

namespace {

// Deliveries cross to the connection's loop; the connection itself is only ever touched there, and goes
// with its loop's last reference.
class LoopLink : public RemoteLink {
 public:
  // The address is copied now because other loops read it later, when the connection must not be
  // touched from them. The pointer value serves as the connection's key.
  LoopLink(PlaceId origin, boost::asio::any_io_executor executor,
           const std::shared_ptr<ParticipantLink>& local)
      : origin_(origin),
        key_(local.get()),
        executor_(std::move(executor)),
        local_(local),
        address_(local->remote_address()) {}

  void deliver(std::shared_ptr<const std::string> text) override {
    // The handler holds its own weak pointer instead of this link, which may be gone before it
    // runs. If the connection has ended by then, the text is dropped.
    boost::asio::post(executor_, [local = local_, text = std::move(text)]() mutable {
      if (auto link = local.lock()) link->deliver(std::move(text));
    });
  }
  void close_after_flush(std::string reason) override {
    boost::asio::post(executor_, [local = local_, reason = std::move(reason)]() mutable {
      if (auto link = local.lock()) link->close_after_flush(std::move(reason));
    });
  }
  const std::string& remote_address() const override { return address_; }
  PlaceId origin() const override { return origin_; }
  LinkKey origin_key() const override { return key_; }

 private:
  PlaceId origin_;
  LinkKey key_;
  boost::asio::any_io_executor executor_;
  std::weak_ptr<ParticipantLink> local_;
  std::string address_;
};

// An empty value removes the entry, so one setter serves both to record a place and to forget it.
template <class Map, class Key, class Value>
void set_or_erase(Map& map, const Key& key, const std::optional<Value>& value) {
  if (value) {
    map.insert_or_assign(key, *value);
  } else {
    map.erase(key);
  }
}

}  // namespace

std::optional<PlaceId> LoopDirectory::session_place(SessionId session) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session);
  // A copy made under the lock; another loop may change the entry as soon as the lock is released.
  return it == sessions_.end() ? std::nullopt : std::optional<PlaceId>(it->second);
}

void LoopDirectory::set_session(SessionId session, std::optional<PlaceId> place) {
  std::lock_guard lock(mutex_);
  set_or_erase(sessions_, session, place);
}

std::optional<PlaceId> LoopDirectory::token_place(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(key);
  return it == tokens_.end() ? std::nullopt : std::optional<PlaceId>(it->second);
}

void LoopDirectory::set_token(std::uint64_t key, std::optional<PlaceId> place) {
  std::lock_guard lock(mutex_);
  set_or_erase(tokens_, key, place);
}

std::shared_ptr<RemoteLink> LoopPlaces::remote_link(std::shared_ptr<ParticipantLink> local) {
  return std::make_shared<LoopLink>(here_, loops_[here_].executor, local);
}

void LoopPlaces::send(PlaceId to, PlaceNote note) {
  // An unknown place throws std::out_of_range here, on the sender's loop. Posting never runs
  // take() inside send(), even when a loop sends to itself.
  const LoopAddress& loop = loops_.at(to);
  boost::asio::post(loop.executor, [registry = loop.registry, note = std::move(note)]() mutable {
    registry->take(std::move(note));
  });
}

}  // namespace velarin::signal
