#pragma once
// A wss client for tests: TLS verified against the test CA with the host name checked, then the
// WebSocket handshake on /ws. A background thread reads every frame into a queue (answering the
// server's pings as it goes), so tests receive with a timeout and can also show that nothing came.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velarin/shared/ids.h"
#include "velarin/shared/messages.h"
#include "velarin/shared/records.h"
#include "velarin/shared/result.h"

namespace velarin::testing {

class SignalServerProcess;

struct Frame {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Text;
  std::string data;
  // For Closed: the server's close code and reason; 0 and empty when the connection dropped without one.
  std::uint16_t close_code = 0;
  std::string close_reason;
};

struct HostRegistration {
  std::optional<std::string> password;  // hashed here (low-cost PBKDF2) into the SessionConfig
  std::uint32_t max_clients = 0;        // 0: the server's default
  std::uint64_t timeout_secs = 0;       // 0: the server's default
  std::optional<std::string> name;
};

class SignalTestClient {
 public:
  using Duration = std::chrono::milliseconds;
  // Generous: the tests share two cores with whole builds.
  static constexpr Duration kDefaultTimeout{10000};

  struct Options {
    std::string host = "localhost";  // name used for SNI and the certificate check
    std::string target = "/ws";
    // When false, nothing is read (not even the server's pings) until start_reading().
    bool read = true;
    Duration timeout = kDefaultTimeout;
  };

  static Result<std::unique_ptr<SignalTestClient>> connect(std::uint16_t port, const std::filesystem::path& ca_file,
                                                           Options options);
  static Result<std::unique_ptr<SignalTestClient>> connect(std::uint16_t port,
                                                           const std::filesystem::path& ca_file);
  static Result<std::unique_ptr<SignalTestClient>> connect(const SignalServerProcess& server);
  static Result<std::unique_ptr<SignalTestClient>> connect(const SignalServerProcess& server, Options options);
  ~SignalTestClient();
  SignalTestClient(const SignalTestClient&) = delete;
  SignalTestClient& operator=(const SignalTestClient&) = delete;

  Status send_text(std::string text);
  Status send_binary(std::string bytes);
  Status send(const ClientMessage& message);
  // Sends a close frame (normal closure) and waits for the server's answer.
  Status close();
  // Sends a close frame and drops the connection at once, without waiting for the answer or ending TLS,
  // as browsers do.
  Status close_frame_then_drop();
  void start_reading();

  // The next frame, or nothing within the timeout. After the connection ends, a Closed frame.
  std::optional<Frame> receive(Duration timeout = kDefaultTimeout);
  // The next text frame read as a ServerMessage; errors for timeouts, other frames and unreadable text.
  Result<ServerMessage> receive_message(Duration timeout = kDefaultTimeout);
  // The next message, which must be of kind T (the error shows what came instead).
  template <class T>
  Result<T> receive_as(Duration timeout = kDefaultTimeout) {
    auto message = receive_message(timeout);
    if (!message) return message.error();
    if (auto* wanted = std::get_if<T>(&*message)) return std::move(*wanted);
    return make_error("Unexpected message: " + debug(*message));
  }
  // The `error` message that must come next.
  Result<server::Error> receive_error(Duration timeout = kDefaultTimeout) {
    return receive_as<server::Error>(timeout);
  }
  // True when no frame at all arrives within `quiet`.
  bool nothing_within(Duration quiet);

  // register as host (with a SessionConfig when anything in `registration` is set) → `registered`.
  Result<server::Registered> register_host(HostRegistration registration = {});
  Result<server::Registered> register_host(std::string password);
  // register as remote → `registered` (its session id is the nil UUID until a join).
  Result<server::Registered> register_remote();
  // join_session → the server's answer: session_status on success, otherwise error.
  Result<ServerMessage> join(SessionId session, std::optional<std::string> password = std::nullopt);
  Status relay(ClientId to, nlohmann::json payload);

  bool connected() const;

 private:
  struct Impl;
  explicit SignalTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::testing
