#pragma once
// Where the application finds its signaling server. The build's endpoint is the default; a musician who
// runs a server of their own names it once, without rebuilding:
//   $XDG_CONFIG_HOME/velarin-host/settings.toml (~/.config/... when XDG_CONFIG_HOME is unset):
//       signaling_endpoint = "wss://signal.example.org/ws"
//   the environment variable VELARIN_SIGNALING_ENDPOINT (when set and not empty) above the file.
// Both are read once, at start. A value that is there but unusable is refused with a text naming where
// it came from; the built-in server is never used in its place, which would send the session somewhere
// the musician did not choose.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velarin/shared/result.h"

namespace velarin::app::shell {

inline constexpr const char* kEndpointVariable = "VELARIN_SIGNALING_ENDPOINT";
inline constexpr const char* kEndpointSettingKey = "signaling_endpoint";

struct EndpointSources {
  std::string built_in;
  std::optional<std::string> environment;  // the variable's value; nothing when unset
  std::filesystem::path settings_file;
};

struct ChosenEndpoint {
  std::string url;
  std::string origin;  // "built-in", kEndpointVariable or the settings file's path
  std::string collaborators_url;
};

// The process's own: its environment and its XDG config folder.
EndpointSources endpoint_sources(std::string built_in);
std::filesystem::path default_settings_file();

// The endpoint in force, or the reason none is: the error text is shown in the window and logged.
Result<ChosenEndpoint> choose_signaling_endpoint(const EndpointSources& sources);

// A usable endpoint: wss, a host, a port from 1 to 65535 if one is given, no user name or password
// (the URL is logged) and no fragment.
Status check_endpoint(std::string_view url);

}  // namespace velarin::app::shell
