/*
 * Carries participants' traffic between servers as JSON messages over Redis, with "k" naming the
 * kind. On the connection's server, hand_over() records the link under a number and sends "open"
 * or "adopt"; later frames and the departure carry that number. On the session's server,
 * from_edge() turns them into registry calls on a RemoteLink, whose "deliver" and "close" travel
 * back to from_home(). A timer renews this server's sign of life and checks the servers it shares
 * connections with. After stop() incoming messages and ticks are ignored.
 */
#include "instance_mesh.h"

#include <spdlog/spdlog.h>

namespace velarin::signal {

namespace asio = boost::asio;
using json = nlohmann::json;

// A participant whose connection is on another server.
class InstanceMesh::RemoteLink : public ParticipantLink {
 public:
  RemoteLink(InstanceMesh& mesh, std::string instance, std::uint64_t id, std::string address)
      : mesh_(mesh), instance_(std::move(instance)), id_(id), address_(std::move(address)) {}

  void deliver(std::shared_ptr<const std::string> text) override {
    if (closed_ || mesh_.stopped_) return;
    if (!mesh_.publish(instance_, json{{"k", "deliver"}, {"link", id_}, {"text", *text}})) {
      spdlog::debug("A message for a connection on instance {} was lost: Redis cannot be reached", instance_);
    }
  }
  void close_after_flush(std::string reason) override {
    if (closed_ || mesh_.stopped_) return;
    // Set before publishing, so the other side gets one "close" at most and no "deliver" after it.
    closed_ = true;
    mesh_.publish(instance_, json{{"k", "close"}, {"link", id_}, {"reason", reason}});
  }
  const std::string& remote_address() const override { return address_; }
  bool reachable() const override { return mesh_.reachable(); }

 private:
  InstanceMesh& mesh_;
  std::string instance_;
  std::uint64_t id_;
  std::string address_;
  bool closed_ = false;
};

namespace {

// A missing field or one of another type gives an empty string, so a bad message does not throw
// here.
std::string string_field(const json& message, const char* name) {
  const auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string new_instance_name() {
  // Unique among servers and restarts; short enough for log lines.
  return ClientId::random().to_string().substr(0, 8);
}

}  // namespace

InstanceMesh::InstanceMesh(asio::io_context& io, RedisAddress address, SessionRegistry& registry,
                           const SignalLimits& limits, Timing timing)
    : io_(io),
      registry_(registry),
      limits_(limits),
      timing_(timing),
      commands_(io.get_executor(), address, "commands"),
      inbox_(io.get_executor(), address, "inbox"),
      directory_(commands_, new_instance_name()),
      tick_timer_(io) {}

InstanceMesh::~InstanceMesh() {
  stopped_ = true;
}

void InstanceMesh::start() {
  spdlog::info("Sharing sessions through Redis at {} as instance {}", commands_.address().text(), instance());
  // The subscription and the on_up handler are in place before either client starts, so the first
  // connection already finds them.
  inbox_.subscribe(SharedDirectory::inbox_of(instance()),
                   [this](const std::string&, std::string text) { on_message(std::move(text)); });
  commands_.on_up([this] { back_up(); });
  commands_.start();
  inbox_.start();
  tick();
}

void InstanceMesh::stop() {
  if (stopped_) return;
  // The sessions' servers treat these as dropped rather than orderly departures, so the
  // participants may resume elsewhere.
  for (const auto& [link, f] : forwarded_) {
    publish(f.home, json{{"k", "gone"}, {"from", instance()}, {"link", f.id}, {"orderly", false}});
  }
  forwarded_.clear();
  forwarded_ids_.clear();
  stopped_ = true;
  tick_timer_.cancel();
  // With the key deleted, other servers need not wait for it to expire before they see this one as
  // gone.
  commands_.command({"DEL", "velarin:instance:" + instance()});
}

void InstanceMesh::back_up() {
  // Redis may have come back empty: say again what lives here, and that this server is alive; judge
  // others only once they have had the time to do the same.
  directory_.heartbeat(timing_.liveness);
  directory_.rewrite();
  // With the default timing this is 3000 + 1000 ms: nobody is judged until 4 seconds after Redis
  // is back.
  judge_after_ = std::chrono::steady_clock::now() + timing_.liveness + timing_.heartbeat;
  // A moved-from vector has no promised content, so it is cleared before new departures are added
  // to it.
  auto untold = std::move(untold_);
  untold_.clear();
  for (const auto& [instance, message] : untold) publish(instance, message);
}

void InstanceMesh::tick() {
  if (stopped_) return;
  if (commands_.connected()) {
    directory_.heartbeat(timing_.liveness);
    check_liveness();
  }
  // Armed again whether or not Redis is connected, so heartbeats go on by themselves after an
  // outage. By default a key lasts 3000 ms and is renewed every 1000 ms, so one late renewal does
  // not make a server look dead.
  tick_timer_.expires_after(timing_.heartbeat);
  tick_timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancel cannot recall a handler that is already queued; that one arrives without an error
    // and is caught by the stopped_ check in tick().
    if (ec == asio::error::operation_aborted) return;
    tick();
  });
}

void InstanceMesh::check_liveness() {
  if (std::chrono::steady_clock::now() < judge_after_) return;
  std::vector<std::string> instances;
  // Servers are collected from both directions, those with connections in sessions here and those
  // holding sessions for connections here, and each is asked about once.
  auto add = [&](const std::string& i) {
    if (std::find(instances.begin(), instances.end(), i) == instances.end()) instances.push_back(i);
  };
  for (const auto& [key, link] : remote_) add(key.first);
  for (const auto& [link, f] : forwarded_) add(f.home);
  if (instances.empty()) return;
  directory_.alive(instances, [this, instances](Result<std::vector<bool>> alive) {
    // The answer comes later, so the conditions are checked again: Redis may have gone and come
    // back meanwhile, moving judge_after_ forward. A failed lookup says nothing about who is
    // alive.
    if (!alive || stopped_ || std::chrono::steady_clock::now() < judge_after_) return;
    for (std::size_t i = 0; i < instances.size(); ++i) {
      if (!(*alive)[i]) instance_died(instances[i]);
    }
  });
}

// Both maps are cleaned before any link or registry is called, since such a call may come back
// into this class and change the maps while they are being walked.
void InstanceMesh::instance_died(const std::string& instance) {
  std::vector<std::shared_ptr<RemoteLink>> dropped;
  for (auto it = remote_.begin(); it != remote_.end();) {
    if (it->first.first == instance) {
      dropped.push_back(it->second);
      it = remote_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::shared_ptr<ParticipantLink>> orphaned;
  for (auto it = forwarded_.begin(); it != forwarded_.end();) {
    if (it->second.home == instance) {
      // A connection that has already ended leaves only its entries to remove; there is nobody to
      // tell.
      if (auto link = it->second.link.lock()) orphaned.push_back(link);
      forwarded_ids_.erase(it->second.id);
      it = forwarded_.erase(it);
    } else {
      ++it;
    }
  }
  if (dropped.empty() && orphaned.empty()) return;
  spdlog::warn("Instance {} stopped answering: {} of its participants dropped, {} connections here closed",
               instance, dropped.size(), orphaned.size());
  for (const auto& link : dropped) registry_.disconnected(*link, Departure::Dropped);
  const auto error = std::make_shared<const std::string>(to_json(
      ServerMessage{server::Error{ErrorCode::ServerShutdown, "The server holding this session went away"}}));
  for (const auto& link : orphaned) {
    link->deliver(error);
    link->close_after_flush("The server holding this session went away");
  }
}

bool InstanceMesh::publish(const std::string& instance, const json& message) {
  return commands_.command({"PUBLISH", SharedDirectory::inbox_of(instance), message.dump()});
}

void InstanceMesh::session_opened(SessionId id, std::chrono::seconds lifetime) {
  directory_.own_session(id, lifetime);
}

void InstanceMesh::session_closed(SessionId id) {
  directory_.drop_session(id);
}

void InstanceMesh::token_issued(std::string_view token, SessionId session, std::chrono::seconds lifetime) {
  directory_.own_token(token, session, lifetime);
}

void InstanceMesh::count_failed_join(const std::string& address) {
  directory_.count_failed_join(address, limits_.failed_join_window);
}

void InstanceMesh::find_session(const std::string& address, SessionId id, LookupDone done) {
  directory_.find_session(address, id, std::move(done));
}

void InstanceMesh::find_token(const std::string& address, std::string_view token, LookupDone done) {
  directory_.find_token(address, token, std::move(done));
}

// With a client id the session's server adopts the connection for that known participant; without
// one it treats it as a new connection. The frames travel in the same message, so they are handled
// there before any later one.
void InstanceMesh::hand_over(std::shared_ptr<ParticipantLink> link, const std::string& home,
                             std::optional<ClientId> client, std::vector<std::string> frames) {
  const std::uint64_t id = next_id_++;
  json message{{"k", client ? "adopt" : "open"},
               {"from", instance()},
               {"link", id},
               {"addr", link->remote_address()},
               {"frames", frames}};
  if (client) message["client"] = client->to_string();
  // Both maps are filled before publishing, so an answer can be matched by number and a later
  // frame by link.
  forwarded_ids_[id] = link.get();
  forwarded_[link.get()] = Forwarded{home, id, link};
  if (!publish(home, message)) {
    link->deliver(std::make_shared<const std::string>(to_json(
        ServerMessage{server::Error{ErrorCode::InternalError, std::string(kOtherServerUnreachable)}})));
  }
}

void InstanceMesh::forward(ParticipantLink& link, std::string_view text) {
  auto it = forwarded_.find(&link);
  if (it == forwarded_.end()) return;  // its session's server went away; the connection is closing
  if (!publish(it->second.home,
               json{{"k", "frame"}, {"from", instance()}, {"link", it->second.id}, {"text", text}})) {
    link.deliver(std::make_shared<const std::string>(to_json(
        ServerMessage{server::Error{ErrorCode::InternalError, std::string(kOtherServerUnreachable)}})));
  }
}

void InstanceMesh::forward_gone(ParticipantLink& link, bool orderly) {
  auto it = forwarded_.find(&link);
  if (it == forwarded_.end()) return;
  json message{{"k", "gone"}, {"from", instance()}, {"link", it->second.id}, {"orderly", orderly}};
  // Only departures are kept for later; a frame that cannot be sent is reported to its sender
  // instead. The message is moved only after publish() has failed, so it is still whole here.
  if (!publish(it->second.home, message)) untold_.emplace_back(it->second.home, std::move(message));
  forwarded_ids_.erase(it->second.id);
  forwarded_.erase(it);
}

void InstanceMesh::on_message(std::string text) {
  if (stopped_) return;
  // Parsing without exceptions gives a discarded value for bad text. The checks below ensure "k"
  // is a string and "link" an unsigned number, which both handlers then read without checking.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("k") || !message["k"].is_string() ||
      !message.contains("link") || !message["link"].is_number_unsigned()) {
    spdlog::warn("Ignored a malformed message on this instance's Redis channel");
    return;
  }
  const std::string& kind = message["k"].get_ref<const std::string&>();
  // Only "deliver" and "close" come from a session's server; the other kinds must name their
  // sender, since link numbers are unique only per server.
  if (kind == "deliver" || kind == "close") {
    from_home(message);
  } else if (message.contains("from") && message["from"].is_string()) {
    from_edge(message);
  } else {
    spdlog::warn("Ignored a malformed message on this instance's Redis channel");
  }
}

void InstanceMesh::from_home(const json& message) {
  const auto id = message["link"].get<std::uint64_t>();
  auto found = forwarded_ids_.find(id);
  if (found == forwarded_ids_.end()) return;  // already gone
  auto f = forwarded_.find(found->second);
  auto link = f == forwarded_.end() ? nullptr : f->second.link.lock();
  if (!link) return;
  const std::string& kind = message["k"].get_ref<const std::string&>();
  if (kind == "deliver" && message.contains("text") && message["text"].is_string()) {
    link->deliver(std::make_shared<const std::string>(message["text"].get<std::string>()));
  } else if (kind == "close") {
    const std::string reason = string_field(message, "reason");
    // Forgotten before closing, so when the connection ends, forward_gone() finds no entry and
    // sends no "gone" to a server that asked for the close itself.
    forwarded_.erase(f);
    forwarded_ids_.erase(found);
    link->close_after_flush(reason);
  }
}

void InstanceMesh::from_edge(const json& message) {
  // Each server counts its links from 1, so link 7 of one server and link 7 of another are
  // different connections.
  const RemoteKey key{message["from"].get<std::string>(), message["link"].get<std::uint64_t>()};
  const std::string& kind = message["k"].get_ref<const std::string&>();
  if (kind == "adopt" || kind == "open") {
    const auto frames = message.find("frames");
    const auto address = message.find("addr");
    // A key already in use is refused too: replacing its link would leave the registry with a
    // participant whose later messages arrive on another link.
    if (frames == message.end() || !frames->is_array() || address == message.end() || !address->is_string() ||
        remote_.contains(key)) {
      spdlog::warn("Ignored a malformed hand-over from instance {}", key.first);
      return;
    }
    auto link = std::make_shared<RemoteLink>(*this, key.first, key.second, address->get<std::string>());
    if (kind == "adopt") {
      auto client = ClientId::parse(string_field(message, "client"));
      if (!client) {
        spdlog::warn("Ignored a hand-over from instance {} without a client id", key.first);
        return;
      }
      remote_[key] = link;
      registry_.adopt(link, *client);
    } else {
      remote_[key] = link;
      registry_.connected(link);
    }
    // Replayed in order, and only once the registry knows the link; entries that are not strings
    // are skipped.
    for (const auto& frame : *frames) {
      if (frame.is_string()) registry_.received(*link, frame.get_ref<const std::string&>());
    }
    return;
  }
  auto it = remote_.find(key);
  if (it == remote_.end()) {
    // Taken for dead (its instance was silent too long) or never known: the connection must start over,
    // and resumes where its participant is kept.
    if (kind == "frame") {
      publish(key.first, json{{"k", "close"}, {"link", key.second}, {"reason", "Connection lost; resume"}});
    }
    return;
  }
  // A copy of the pointer, not a reference into the map: it keeps the link alive through
  // disconnected() after the entry is erased.
  auto link = it->second;
  if (kind == "frame" && message.contains("text") && message["text"].is_string()) {
    registry_.received(*link, message["text"].get_ref<const std::string&>());
  } else if (kind == "gone") {
    remote_.erase(it);
    const auto orderly = message.find("orderly");
    // A missing or non-boolean "orderly" counts as a dropped connection.
    const bool was_orderly = orderly != message.end() && orderly->is_boolean() && orderly->get<bool>();
    registry_.disconnected(*link, was_orderly ? Departure::Orderly : Departure::Dropped);
  }
}

}  // namespace velarin::signal
