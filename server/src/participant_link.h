#pragma once
// What the session registry needs from one connected participant. Both calls only queue work, so the
// registry never re-enters itself through a connection.

#include <memory>
#include <string>

namespace velarin::signal {

class ParticipantLink {
 public:
  virtual ~ParticipantLink() = default;

  // Queues one text frame. A participant that cannot keep up is disconnected by its connection.
  virtual void deliver(std::shared_ptr<const std::string> text) = 0;
  // Sends what is queued, then closes the WebSocket with this reason; later deliveries are dropped.
  virtual void close_after_flush(std::string reason) = 0;
  // Source address, the key of the failed-join limit.
  virtual const std::string& remote_address() const = 0;
  // False while a connection held by another server cannot be reached from here.
  virtual bool reachable() const { return true; }
};

}  // namespace velarin::signal
