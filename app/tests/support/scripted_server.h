#pragma once
// A small TLS WebSocket server on loopback that plays a script against each host connection in turn
// (connections beyond the scripts are reset at once), for the cases a real signaling server never
// produces. It records every frame the host sends, with the connection it came on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certs.h"

namespace velarin::app::testing {

// Orders events seen by different sides of a test (the server, the fakes).
long next_sequence();

struct Received {
  enum class Kind { text, ping, pong, close };
  Kind kind;
  std::string payload;
  std::chrono::steady_clock::time_point at;
  long sequence;
  std::size_t connection = 0;  // 0 for the first
};

class Recording {
 public:
  void add(Received::Kind kind, std::string payload, std::size_t connection = 0);
  std::vector<Received> all() const;
  std::vector<Received> of(Received::Kind kind) const;
  std::vector<std::string> texts() const;
  // Bounded wait until at least `count` frames of `kind` arrived.
  bool wait_for(Received::Kind kind, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> frames_;
};

using ServerSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

class ScriptedPeer {
 public:
  ScriptedPeer(ServerSocket& ws, Recording& recording, std::size_t connection = 0)
      : ws_(ws), recording_(recording), connection_(connection) {}

  // The next text frame from the host; none once the connection has ended.
  boost::asio::awaitable<std::optional<std::string>> read_text();
  // Keeps reading (and recording) until the host goes away.
  boost::asio::awaitable<void> read_until_closed();
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> ping(std::string payload);
  boost::asio::awaitable<void> close();
  // Ends the connection without a close frame: a TCP reset, as a dropped network shows it.
  void drop();
  // Reads in a task of its own, so the script can go on writing; the connection then stays up after
  // the script until the host goes away.
  void start_reading();
  bool reading() const { return *reading_; }
  // Bounded wait (polling, the connection's own reads go on) until the recording holds `count` texts.
  boost::asio::awaitable<bool> await_texts(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits (without reading) for the given time.
  boost::asio::awaitable<void> pause(std::chrono::milliseconds time);

 private:
  ServerSocket& ws_;
  Recording& recording_;
  std::size_t connection_;
  std::shared_ptr<bool> reading_ = std::make_shared<bool>(false);
};

class ScriptedServer {
 public:
  enum class Mode { websocket, silent_tcp };
  using Script = std::function<boost::asio::awaitable<void>(ScriptedPeer&)>;

  ScriptedServer(const ServerCertificate& certificate, Script script, Mode mode = Mode::websocket);
  // One script for each connection, in the order they come.
  ScriptedServer(const ServerCertificate& certificate, std::vector<Script> scripts);
  ~ScriptedServer();

  std::string endpoint() const;  // wss://localhost:<port>/ws
  const Recording& recording() const { return recording_; }
  // Bounded wait until `count` scripts have ended.
  bool wait_script_done(std::chrono::milliseconds limit = std::chrono::seconds(5),
                        std::size_t count = 1) const;
  std::size_t accepted() const { return accepted_; }

 private:
  ScriptedServer(const ServerCertificate& certificate, std::vector<Script> scripts, Mode mode);
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> play(boost::asio::ip::tcp::socket socket, std::size_t connection);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<Script> scripts_;
  Mode mode_;
  Recording recording_;
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable done_changed_;
  std::size_t done_ = 0;
  std::thread thread_;
};

// The `registered` reply a script sends for the given session; with a token, the session may be resumed
// within `grace_secs`.
std::string registered_text(const std::string& session_id,
                            std::optional<std::string> resume_token = std::nullopt,
                            std::uint32_t grace_secs = 0);

}  // namespace velarin::app::testing
