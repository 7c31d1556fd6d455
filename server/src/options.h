#pragma once
// Command line of velarin-signal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "redis_url.h"
#include "signal_limits.h"
#include "velarin/shared/result.h"

namespace velarin::signal {

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;  // 0: the system picks one (printed at start)
};

struct ServerOptions {
  std::string listen_host;
  std::uint16_t listen_port = 0;                // 0: the system picks one (printed at start)
  std::optional<ListenAddress> metrics_listen;  // /healthz and /metrics, plain http; none by default
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::optional<std::filesystem::path> page_dir;
  // A TURN relay beside the server: its URLs and the file holding the secret it shares with us. Both
  // or neither; the secret itself never passes through the command line.
  std::vector<std::string> relay_urls;
  std::optional<std::filesystem::path> relay_secret_file;
  // Redis shared with other servers holding sessions of their own; none: this server alone.
  std::optional<RedisAddress> redis;
  SignalLimits limits;
  // Event loops, each on a thread of its own; 0: one per core.
  std::size_t loops = 0;
  bool verbose = false;
  bool help = false;
};

// Arguments after the program name. Errors name the offending option.
Result<ServerOptions> parse_options(std::span<const std::string> args);
std::string help_text();

}  // namespace velarin::signal
