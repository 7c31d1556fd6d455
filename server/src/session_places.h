#pragma once
// A session lives in exactly one place: one event loop of this process (another server is the next kind
// of place). Its registry is the only code that touches it, on that place's thread. A participant whose
// connection is in another place is reached through a RemoteLink, whose deliveries travel to the
// connection; the connection's events travel the other way, to the place that holds its participant.
//
// A registry never reaches into another place: it asks Places where a session or a resume token lives,
// and sends it notes. Notes from one place to another arrive in the order they were sent.
//
// Moving a participant keeps its events in order. The place holding it (the holder) hands it, with the
// frame that asked for the move, to the new place and tells the connection's own place (its origin),
// which from then on sends new events to the new place. Events still on their way to the old holder come
// back to the origin (bounced); the origin holds new events until a marker sent after them down the old
// path has come back, then sends the bounced events and the held ones, in that order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "participant_link.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/messages.h"

namespace velarin::signal {

using PlaceId = std::uint32_t;
// A connection as its own place knows it; opaque anywhere else.
using LinkKey = const ParticipantLink*;

// How a connection ended. Orderly: the participant sent a close frame. Dropped: anything else (end of
// stream or reset without one, a read error, the server's own timeouts); with a grace period the
// participant keeps its place for that long and may take it back with its resume token.
enum class Departure { Orderly, Dropped };

// What a connection tells its registry, in order.
struct LinkEvent {
  enum class Kind { Text, Refused, Ended };
  Kind kind = Kind::Text;
  std::string text;  // Text: the frame; Refused: the answer's message
  ErrorCode code = ErrorCode::InvalidMessage;
  Departure how = Departure::Dropped;
};

// A connection that lives in another place.
class RemoteLink : public ParticipantLink {
 public:
  virtual PlaceId origin() const = 0;
  virtual LinkKey origin_key() const = 0;
};

namespace note {
// To the new holder: the connection, its participant (none when unregistered) and the frame to answer.
struct Adopt {
  std::shared_ptr<RemoteLink> link;
  std::optional<ClientId> who;
  std::string frame;
};
// Origin to holder: the next event of the connection.
struct Event {
  std::shared_ptr<RemoteLink> link;
  LinkEvent event;
};
// Holder to origin: the participant went from `from` to `to`.
struct Moved {
  LinkKey key;
  PlaceId from;
  PlaceId to;
};
// Former holder to origin: an event that arrived after the participant had gone.
struct Bounced {
  LinkKey key;
  LinkEvent event;
};
// Origin to former holder, behind the last event sent there; it comes back as MarkerBack.
struct Marker {
  std::shared_ptr<RemoteLink> link;
};
struct MarkerBack {
  LinkKey key;
};
// Holder to origin: the connection's end has been heard; the origin forgets it.
struct Ended {
  LinkKey key;
};
}  // namespace note

using PlaceNote = std::variant<note::Adopt, note::Event, note::Moved, note::Bounced, note::Marker,
                               note::MarkerBack, note::Ended>;

class Places {
 public:
  virtual ~Places() = default;
  virtual PlaceId here() const = 0;

  // The directory every place shares.
  virtual std::optional<PlaceId> session_place(SessionId session) const = 0;
  virtual void session_opened(SessionId session) = 0;
  virtual void session_closed(SessionId session) = 0;
  // Resume tokens by the key ResumeTokens files them under, never the token itself.
  virtual std::optional<PlaceId> token_place(std::uint64_t key) const = 0;
  virtual void token_kept(std::uint64_t key, bool kept) = 0;

  // A link to one of this place's connections, for another place to deliver through.
  virtual std::shared_ptr<RemoteLink> remote_link(std::shared_ptr<ParticipantLink> local) = 0;
  virtual void send(PlaceId to, PlaceNote note) = 0;
};

}  // namespace velarin::signal
