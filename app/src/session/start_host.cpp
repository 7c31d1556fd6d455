// GCC 12 misreads the coroutine frame allocator of Asio awaitables once inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "session/start_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "session/deadline.h"
#include "session/session.h"
#include "velarin/shared/password.h"

namespace velarin::app::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

// The config, with its limits of 8 clients and 12 * 3600 = 43200 seconds, is filled in only for a
// password; otherwise it stays as the message creates it. The test is on the optional, so a
// password that is present but empty still counts as one.
client::Register registration(const std::optional<std::string>& password) {
  client::Register message;
  message.client_type = ClientType::Host;
  message.protocol_version = kProtocolVersion;
  if (password) {
    SessionConfig config;
    config.password_hash = hash_session_password(*password);
    config.max_clients = kPasswordSessionMaxClients;
    config.timeout_secs = kPasswordSessionTimeoutSecs;
    message.config = std::move(config);
  }
  return message;
}

// Reads until `registered` or a reason to give up; other messages and frames are passed over.
asio::awaitable<Result<server::Registered>> await_registered(std::shared_ptr<SignalingConnection> conn,
                                                             std::chrono::milliseconds limit) {
  // Set up outside the loop, so one limit covers the whole wait and passed-over messages do not
  // extend it. The callback holds its own shared pointer to the connection it aborts.
  Deadline deadline(conn->strand, limit, [conn] { conn->abort(); });
  for (;;) {
    // Beast appends to what the buffer already holds, so each message needs a fresh one; a reused
    // buffer would put the skipped message in front of the next.
    beast::flat_buffer buffer;
    // as_tuple returns a failed read as an error code instead of throwing it, so it can become a
    // Result below.
    auto [ec, n] = co_await conn->ws.async_read(buffer, as_tuple(use_awaitable));
    // Tested before the read's own error: aborting the connection also fails the read, and the
    // caller would then get that error's text instead of the time limit's. A message that comes in
    // after expiry is dropped too.
    if (deadline.expired()) co_return make_error(kRegistrationTimedOut);
    if (ec) {
      if (is_end_of_stream(ec)) {
        host_log().error("Connection closed during registration");
        co_return make_error("Connection closed");
      }
      co_return make_error(ec.message());
    }
    if (!conn->ws.got_text()) continue;
    auto message = parse_server_message(beast::buffers_to_string(buffer.data()));
    // Text that cannot be parsed ends the wait, while a readable message of another kind only
    // leads to the next read.
    if (!message) co_return message.error();
    if (auto* registered = std::get_if<server::Registered>(&*message)) {
      host_log().info("Successfully registered with session ID: {}", registered->session_id);
      co_return std::move(*registered);
    }
    if (auto* error = std::get_if<server::Error>(&*message)) {
      host_log().error("Registration failed: {} - {}", error->code, error->message);
      co_return make_error(fmt::format("Server error: {} - {}", error->code, error->message));
    }
  }
}

// co_spawn needs a default-constructible result.
using StartResult = std::optional<Result<HostHandle>>;

// Runs the steps of a start in order and stops at the first failure. The arguments are taken by
// value so that they live in the coroutine's frame across every suspension. Each co_return gives
// the optional a value, success or error.
asio::awaitable<StartResult> start_on_strand(Strand strand, std::shared_ptr<UiEventSink> events,
                                             std::vector<std::uint64_t> window_ids,
                                             std::optional<std::string> password,
                                             AssembleSessionMedia assemble_media, StartOptions options) {
  auto endpoint = parse_endpoint(options.endpoint);
  if (!endpoint) co_return endpoint.error();

  auto conn = co_await connect_secure(strand, *endpoint, options.trust, options.timing.connect_limit);
  if (!conn) co_return conn.error();
  auto connection = std::move(*conn);
  // From here every failure drops the connection without a closing handshake.
  auto fail = [&](Error error) -> StartResult {
    connection->abort();
    return Result<HostHandle>(std::move(error));
  };

  auto sender = std::make_shared<SignalingSender>(connection);
  std::string text = to_json(registration(password));
  auto sent = co_await sender->send_text(std::move(text));
  if (!sent) co_return fail(sent.error());
  host_log().info("Connecting to signaling server: {}", endpoint->url);

  auto registered = co_await await_registered(connection, options.timing.registration_limit);
  if (!registered) co_return fail(registered.error());
  std::string session_id = registered->session_id.to_string();

  SessionIo io;
  // Without an assembler the session still starts: io stays default-constructed, and the window
  // ids and the ICE servers go unused.
  if (assemble_media) {
    auto assembly = assemble_media(std::move(window_ids), std::move(registered->ice_servers));
    auto assembled = co_await std::move(assembly);
    if (!assembled) co_return fail(assembled.error());
    io = std::move(*assembled);
  }

  // Shared by the loop and the returned handle, which is what links the two once this coroutine
  // has ended.
  auto queue = std::make_shared<CommandQueue>(strand);
  // io is copied and not moved because its media is read again for the handle at the end. A server
  // that names no grace period gives a resume_grace of 0 seconds.
  SessionResources resources{.events = std::move(events),
                             .queue = queue,
                             .connection = connection,
                             .sender = sender,
                             .io = io,
                             .timing = options.timing,
                             .target = ServerTarget{*endpoint, options.trust},
                             .resume_token = std::move(registered->resume_token),
                             .resume_grace = std::chrono::seconds(registered->resume_grace_secs.value_or(0))};
  // The loop is not awaited: it runs on by itself after the handle is returned, and its end is
  // seen only by the completion handler here.
  asio::co_spawn(strand, run_session_loop(std::move(resources)),
                 [on_end = std::move(options.on_session_end)](std::exception_ptr failure, SessionEnd end) {
                   if (failure) {
                     try {
                       // Rethrowing is how the text is reached through an exception_ptr. The
                       // catch-all keeps exceptions of other types from leaving the handler and
                       // surfacing in the thread that runs the executor.
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       host_log().error("Session loop failed: {}", e.what());
                     } catch (...) {
                       host_log().error("Session loop failed: {}", "unknown error");
                     }
                     // After an exception the loop returned no value, so `end` is merely a default
                     // and must be replaced before on_end sees it.
                     end = SessionEnd::disconnected;
                   }
                   // The callback is optional, and calling an empty std::function would throw.
                   if (on_end) on_end(end);
                 });
  co_return Result<HostHandle>(HostHandle(std::move(session_id), queue, io.media));
}

}  // namespace

// Spawns the start on a new strand over the caller's executor and waits for it. An exception
// thrown inside the start is rethrown here by use_awaitable, so it reaches the caller as an
// exception and not as an error Result.
asio::awaitable<Result<HostHandle>> start_host(std::shared_ptr<UiEventSink> events,
                                               std::vector<std::uint64_t> window_ids,
                                               std::optional<std::string> password,
                                               AssembleSessionMedia assemble_media, StartOptions options) {
  // The connection and the loop live on one strand, so the socket is never touched from two threads.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto start = start_on_strand(strand, std::move(events), std::move(window_ids), std::move(password),
                               std::move(assemble_media), std::move(options));
  auto result = co_await asio::co_spawn(strand, std::move(start), use_awaitable);
  // Guards the empty state that the optional has only to satisfy co_spawn; start_on_strand itself
  // always fills it.
  if (!result) co_return make_error("Session start ended without a result");
  co_return std::move(*result);
}

}  // namespace velarin::app::session
