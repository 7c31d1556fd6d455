/*
 * Plays scripted WebSocket conversations over TLS, with the accept loop and all connections on one
 * background thread. Each connection gets the script of the same index, which drives it through a
 * peer object once both handshakes are done. Text frames enter the shared recording as the peer
 * reads them, control frames through a callback that Beast calls during reads, so a script has to
 * keep reading for either to be recorded. Test threads query or wait on that recording under its
 * mutex.
 */
#include "support/scripted_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>

#include "velarin/shared/messages.h"

namespace velarin::app::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using asio::experimental::as_tuple;

long next_sequence() {
  static std::atomic<long> counter{0};
  return ++counter;
}

void Recording::add(Received::Kind kind, std::string payload, std::size_t connection) {
  {
    std::lock_guard lock(mutex_);
    // The sequence number is drawn while the mutex is held, so frames_ stays in sequence order.
    frames_.push_back(
        {kind, std::move(payload), std::chrono::steady_clock::now(), next_sequence(), connection});
  }
  changed_.notify_all();
}

std::vector<Received> Recording::all() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<Received> Recording::of(Received::Kind kind) const {
  std::vector<Received> out;
  for (auto& f : all())
    if (f.kind == kind) out.push_back(f);
  return out;
}

std::vector<std::string> Recording::texts() const {
  std::vector<std::string> out;
  for (auto& f : of(Received::Kind::text)) out.push_back(f.payload);
  return out;
}

bool Recording::wait_for(Received::Kind kind, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count is taken afresh under the lock at each wake-up, so frames recorded before the call
  // count too; a timeout gives false.
  return changed_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (auto& f : frames_) n += f.kind == kind;
    return n >= count;
  });
}

asio::awaitable<std::optional<std::string>> ScriptedPeer::read_text() {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
    // Binary messages are consumed here without being returned or recorded.
    if (!ws_.got_text()) continue;
    auto text = beast::buffers_to_string(buffer.data());
    recording_.add(Received::Kind::text, text, connection_);
    co_return text;
  }
}

asio::awaitable<void> ScriptedPeer::read_until_closed() {
  for (;;) {
    // Awaited as a statement of its own: GCC 12 mishandles awaitables inside loop conditions.
    auto text = co_await read_text();
    if (!text) break;
  }
}

// Takes the text by value because the write still reads from it while the coroutine is suspended.
// Write errors are dropped; a script learns of a lost connection from its next read.
asio::awaitable<void> ScriptedPeer::send_text(std::string text) {
  ws_.text(true);
  co_await ws_.async_write(asio::buffer(text), as_tuple(use_awaitable));
}

asio::awaitable<void> ScriptedPeer::ping(std::string payload) {
  websocket::ping_data data(payload.c_str(), payload.size());
  co_await ws_.async_ping(data, as_tuple(use_awaitable));
}

asio::awaitable<void> ScriptedPeer::close() {
  co_await ws_.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
}

void ScriptedPeer::drop() {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  boost::system::error_code ignored;
  // Zero linger makes the close send a reset instead of an orderly FIN, so it has to be set first.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void ScriptedPeer::start_reading() {
  *reading_ = true;
  // The script must not call read_text after this, as Beast allows one pending read per stream.
  // The coroutine uses the peer itself, which play keeps alive until the flag clears.
  asio::co_spawn(ws_.get_executor(), read_until_closed(),
                 [flag = reading_](std::exception_ptr) { *flag = false; });
}

asio::awaitable<bool> ScriptedPeer::await_texts(std::size_t count, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Counts texts from every connection: if the first sent two, a script on the second that waits
  // for one more must pass 3. Blocking in Recording::wait_for instead would stall the thread that
  // reads those frames.
  while (recording_.of(Received::Kind::text).size() < count) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await pause(std::chrono::milliseconds(10));
  }
  co_return true;
}

asio::awaitable<void> ScriptedPeer::pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(as_tuple(use_awaitable));
}

ScriptedServer::ScriptedServer(const ServerCertificate& certificate, Script script, Mode mode)
    : ScriptedServer(certificate, std::vector<Script>{std::move(script)}, mode) {}

ScriptedServer::ScriptedServer(const ServerCertificate& certificate, std::vector<Script> scripts)
    : ScriptedServer(certificate, std::move(scripts), Mode::websocket) {}

ScriptedServer::ScriptedServer(const ServerCertificate& certificate, std::vector<Script> scripts, Mode mode)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      scripts_(std::move(scripts)),
      mode_(mode) {
  tls_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
  tls_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  // The acceptor is already listening on a port the system picked, so endpoint() is valid once
  // construction ends.
  asio::co_spawn(io_, serve(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedServer::~ScriptedServer() {
  io_.stop();
  thread_.join();
}

std::string ScriptedServer::endpoint() const {
  return "wss://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
}

bool ScriptedServer::wait_script_done(std::chrono::milliseconds limit, std::size_t count) const {
  std::unique_lock lock(mutex_);
  return done_changed_.wait_for(lock, limit, [&] { return done_ >= count; });
}

asio::awaitable<void> ScriptedServer::serve() {
  for (std::size_t n = 0;; ++n) {
    auto [aec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
    if (aec) co_return;
    ++accepted_;
    // With two scripts, connections 0 and 1 are played and number 2 is reset, though accepted_
    // counts all three.
    if (n >= scripts_.size()) {
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(io_, play(std::move(socket), n), [this](std::exception_ptr) {
      {
        std::lock_guard lock(mutex_);
        // Reached however play ends, so a failed handshake or a throwing script counts as done as
        // well.
        ++done_;
      }
      done_changed_.notify_all();
    });
  }
}

asio::awaitable<void> ScriptedServer::play(asio::ip::tcp::socket socket, std::size_t connection) {
  if (mode_ == Mode::silent_tcp) {
    // Hold the connection open and say nothing until the test ends.
    asio::steady_timer forever(io_, std::chrono::hours(1));
    co_await forever.async_wait(as_tuple(use_awaitable));
    co_return;
  }
  ServerSocket ws(beast::tcp_stream(std::move(socket)), tls_);
  auto [hec] =
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
  if (hec) co_return;
  ws.control_callback([this, connection](websocket::frame_type kind, beast::string_view payload) {
    auto k = kind == websocket::frame_type::ping   ? Received::Kind::ping
             : kind == websocket::frame_type::pong ? Received::Kind::pong
                                                   : Received::Kind::close;
    recording_.add(k, std::string(payload), connection);
  });
  auto [wec] = co_await ws.async_accept(as_tuple(use_awaitable));
  if (wec) co_return;
  ScriptedPeer peer(ws, recording_, connection);
  // The peer and its reading task refer to ws in this frame, so play must not return before the
  // reading flag clears.
  co_await scripts_[connection](peer);
  while (peer.reading()) co_await peer.pause(std::chrono::milliseconds(10));
}

std::string registered_text(const std::string& session_id, std::optional<std::string> resume_token,
                            std::uint32_t grace_secs) {
  // The session id must be one that parses, as the result is dereferenced directly. The client id
  // is new on each call, and grace_secs has no effect without a token.
  server::Registered registered{ClientId::random(), *SessionId::parse(session_id), {}};
  if (resume_token) {
    registered.resume_token = std::move(resume_token);
    registered.resume_grace_secs = grace_secs;
  }
  return to_json(ServerMessage{std::move(registered)});
}

}  // namespace velarin::app::testing
