/*
 * Drives a WebSocket over TLS from blocking test code. One background thread runs the io_context,
 * and every stream operation happens there: the public methods pass a coroutine to Impl::run and
 * wait for its Status. Incoming frames travel the other way, from read_loop through push into a
 * queue that receive empties under a mutex. connect must finish its handshakes before reading
 * starts, and the register and join helpers send a message, then take the next one in the queue as
 * its answer.
 */
#include "signal/signal_test_client.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal/signal_server_process.h"
#include "velarin/shared/password.h"

namespace velarin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct SignalTestClient::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending, such as between two sends.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Empty until connect emplaces it, after the CA has been loaded into `tls`.
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  std::thread thread;
  Options options;

  // Guards `frames` and `ended`. `reading` needs no lock, as it is touched on the io thread alone.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Frame> frames;
  bool ended = false;
  bool reading = false;

  // The socket is closed on the io thread, since the stream must not be used from two threads at
  // once; pending operations then finish with an error. The join comes before the members are
  // destroyed, because the thread still uses them. If connect failed before starting the thread,
  // there is nothing to join.
  ~Impl() {
    asio::post(io, [this] {
      beast::error_code ec;
      if (ws) beast::get_lowest_layer(*ws).socket().close(ec);
    });
    work.reset();
    // Anything still pending ends with the socket; stop regardless after that.
    asio::post(io, [this] { io.stop(); });
    if (thread.joinable()) thread.join();
  }

  // Runs `op` on the io thread and waits up to the client's timeout for it.
  template <class Op>
  Status run(Op op) {
    // Shared with the completion handler, which may run after this call has timed out and
    // returned.
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    // The outer coroutine lambda owns `op`: a coroutine lambda reaches its captures through the
    // lambda object, which must therefore live as long as the coroutine is suspended.
    asio::co_spawn(
        io, [op = std::move(op)]() mutable -> asio::awaitable<Status> { co_return co_await op(); },
        [done](std::exception_ptr e, Status status) {
          // An exception becomes an error Status, so the promise is fulfilled on this path too.
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              status = make_error(ex.what());
            }
          }
          done->set_value(std::move(status));
        });
    // A timeout ends the wait, not the operation, which goes on in the background. Calling run
    // from the io thread would block the very thread that has to do the work.
    if (result.wait_for(options.timeout) != std::future_status::ready) return make_error("Timed out");
    return result.get();
  }

  void push(Frame frame) {
    std::lock_guard lock(mutex);
    // Set under the same lock as the push, so `ended` and the Closed frame become visible
    // together.
    if (frame.kind == Frame::Kind::Closed) ended = true;
    frames.push_back(std::move(frame));
    arrived.notify_all();
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      // Beast answers pings while a read is in progress, so this loop also keeps the connection
      // alive.
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        Frame closed{Frame::Kind::Closed, ec.message(), 0, {}};
        // Just a close frame from the server brings a code and reason. A dropped connection keeps
        // 0 and an empty reason, with the error text in `data`.
        if (ec == websocket::error::closed) {
          closed.close_code = static_cast<std::uint16_t>(ws->reason().code);
          closed.close_reason = std::string(ws->reason().reason.c_str());
        }
        push(std::move(closed));
        co_return;
      }
      push(Frame{ws->got_binary() ? Frame::Kind::Binary : Frame::Kind::Text, beast::buffers_to_string(buffer.data()),
                 0, {}});
      // async_read appends to the buffer; without this the next frame would begin with the bytes
      // of this one.
      buffer.consume(buffer.size());
    }
  }

  void start_reading() {
    // Posting makes the check and the set of `reading` run on the io thread. A second call does
    // nothing, since a stream allows one read at a time.
    asio::post(io, [this] {
      if (reading) return;
      reading = true;
      asio::co_spawn(io, read_loop(), asio::detached);
    });
  }
};

SignalTestClient::SignalTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalTestClient::~SignalTestClient() = default;

Result<std::unique_ptr<SignalTestClient>> SignalTestClient::connect(std::uint16_t port,
                                                                    const std::filesystem::path& ca_file,
                                                                    Options options) {
  auto impl = std::make_unique<Impl>();
  // Set before the first run, which takes its timeout from here.
  impl->options = options;
  beast::error_code ec;
  impl->tls.load_verify_file(ca_file.string(), ec);
  if (ec) return make_error("Cannot load CA file " + ca_file.string() + ": " + ec.message());
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  impl->thread = std::thread([io = &impl->io] { io->run(); });

  Impl* self = impl.get();
  auto status = self->run([self, port]() -> asio::awaitable<Status> {
    beast::error_code ec;
    const Options& o = self->options;
    tcp::resolver resolver(self->io);
    // Named locals: GCC 12 mishandles temporaries inside co_await expressions.
    const std::string address = o.host == "localhost" ? std::string("127.0.0.1") : o.host;
    const std::string service = std::to_string(port);
    auto endpoints =
        co_await resolver.async_resolve(address, service, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("Resolve failed: " + ec.message());
    self->ws.emplace(self->io, self->tls);
    auto& ws = *self->ws;
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("Connect failed: " + ec.message());
    auto& ssl = ws.next_layer();
    // Certificate check against the name (DNS or IP) the test asked for.
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), o.host.c_str())) co_return make_error("SNI failed");
    // SNI merely tells the server which name is wanted; this callback is what compares the
    // certificate with it.
    ssl.set_verify_callback(asio::ssl::host_name_verification(o.host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("TLS handshake failed: " + ec.message());
    // The websocket stream brings its own timeouts, set on the next line, and the timer of the TCP
    // stream below must not run beside them.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    co_await ws.async_handshake(o.host, o.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("WebSocket handshake failed: " + ec.message());
    co_return Status{};
  });
  if (!status) return status.error();
  if (options.read) impl->start_reading();
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<SignalTestClient>(new SignalTestClient(std::move(impl)));
}

Result<std::unique_ptr<SignalTestClient>> SignalTestClient::connect(std::uint16_t port,
                                                                    const std::filesystem::path& ca_file) {
  return connect(port, ca_file, Options{});
}

Result<std::unique_ptr<SignalTestClient>> SignalTestClient::connect(const SignalServerProcess& server) {
  return connect(server, Options{});
}

Result<std::unique_ptr<SignalTestClient>> SignalTestClient::connect(const SignalServerProcess& server,
                                                                    Options options) {
  return connect(server.port(), server.certificates().ca_file, std::move(options));
}

void SignalTestClient::start_reading() { impl_->start_reading(); }

namespace {
// `data` is taken by value, so the coroutine shares ownership of the bytes. They stay valid during
// the write even if the caller has timed out and gone.
asio::awaitable<Status> write_frame(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws,
                                    std::shared_ptr<std::string> data, bool text) {
  beast::error_code ec;
  // The stream remembers this setting, so it is set for each frame; otherwise a text after a
  // binary frame would go out as binary.
  ws.text(text);
  co_await ws.async_write(asio::buffer(*data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error("Send failed: " + ec.message());
  co_return Status{};
}
}  // namespace

Status SignalTestClient::send_text(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  return impl_->run([this, data] { return write_frame(*impl_->ws, data, true); });
}

Status SignalTestClient::send_binary(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  return impl_->run([this, data] { return write_frame(*impl_->ws, data, false); });
}

Status SignalTestClient::send(const ClientMessage& message) { return send_text(to_json(message)); }

Status SignalTestClient::close() {
  return impl_->run([this]() -> asio::awaitable<Status> {
    beast::error_code ec;
    // Completes once the closing handshake is done, so a server that does not answer makes this an
    // error.
    co_await impl_->ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("Close failed: " + ec.message());
    co_return Status{};
  });
}

Status SignalTestClient::close_frame_then_drop() {
  return impl_->run([this]() -> asio::awaitable<Status> {
    // Status 1000, masked with the key 11 22 33 44 as a client's frames must be.
    const std::array<unsigned char, 8> frame{0x88, 0x82, 0x11, 0x22, 0x33, 0x44, 0x03 ^ 0x11, 0xe8 ^ 0x22};
    beast::error_code ec;
    // Written to the TLS layer directly: through the websocket stream, a close would also wait for
    // the answer.
    co_await asio::async_write(impl_->ws->next_layer(), asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error("Writing the close frame failed: " + ec.message());
    beast::get_lowest_layer(*impl_->ws).socket().close(ec);
    co_return Status{};
  });
}

// Waits until the queue holds a frame; one that is already there is returned at once, even with a
// timeout of 0. The copy is needed because a Closed frame remains in the queue.
std::optional<Frame> SignalTestClient::receive(Duration timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, timeout, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  Frame frame = impl_->frames.front();
  // The Closed frame stays, so every later receive sees it too.
  if (frame.kind != Frame::Kind::Closed) impl_->frames.pop_front();
  return frame;
}

// The frame is used up even when it leads to an error, so after a binary frame the next call looks
// at the one that follows.
Result<ServerMessage> SignalTestClient::receive_message(Duration timeout) {
  auto frame = receive(timeout);
  if (!frame) return make_error("Timed out waiting for a message");
  switch (frame->kind) {
    case Frame::Kind::Closed:
      return make_error("Connection closed (" + std::to_string(frame->close_code) + " " + frame->close_reason +
                        "): " + frame->data);
    case Frame::Kind::Binary:
      return make_error("Binary frame of " + std::to_string(frame->data.size()) + " bytes");
    case Frame::Kind::Text:
      break;
  }
  return parse_server_message(frame->data);
}

// A Closed frame counts as something, so this is false once the connection has ended. A frame that
// does arrive is consumed and lost to later receives.
bool SignalTestClient::nothing_within(Duration quiet) { return !receive(quiet).has_value(); }

// Turns false when the read loop sees the end, so with reading not started it stays true whatever
// the server does.
bool SignalTestClient::connected() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->ended;
}

Result<server::Registered> SignalTestClient::register_host(HostRegistration registration) {
  client::Register message{ClientType::Host, std::nullopt, std::nullopt, kProtocolVersion};
  // One value is enough to attach a config; the others go along as they are. With just a name set,
  // max_clients and timeout_secs are sent as 0.
  if (registration.password || registration.max_clients || registration.timeout_secs || registration.name) {
    SessionConfig config;
    config.name = registration.name;
    if (registration.password) {
      config.password_hash = hash_session_password(*registration.password, kPasswordMinIterations);
    }
    config.max_clients = registration.max_clients;
    config.timeout_secs = registration.timeout_secs;
    message.config = config;
  }
  if (auto sent = send(message); !sent) return sent.error();
  // Takes the next queued message, so an earlier one left unread would be mistaken for the answer
  // and reported as unexpected.
  return receive_as<server::Registered>();
}

Result<server::Registered> SignalTestClient::register_host(std::string password) {
  HostRegistration registration;
  registration.password = std::move(password);
  return register_host(std::move(registration));
}

Result<server::Registered> SignalTestClient::register_remote() {
  if (auto sent = send(client::Register{ClientType::Remote, std::nullopt, std::nullopt, kProtocolVersion}); !sent) {
    return sent.error();
  }
  return receive_as<server::Registered>();
}

// A refusal by the server is a successful Result holding an error message; the Result itself fails
// when sending fails or no readable message comes.
Result<ServerMessage> SignalTestClient::join(SessionId session, std::optional<std::string> password) {
  if (auto sent = send(client::JoinSession{session, std::move(password)}); !sent) return sent.error();
  return receive_message();
}

// Waits for the write alone; an answer from the server, if one comes, stays in the queue for
// receive.
Status SignalTestClient::relay(ClientId to, nlohmann::json payload) {
  return send(client::Relay{to, std::move(payload)});
}

}  // namespace velarin::testing
