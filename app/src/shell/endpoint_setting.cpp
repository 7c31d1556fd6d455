/*
 * Picks one signaling URL from three sources in falling rank: the environment variable, the
 * settings file, the build's own value. endpoint_sources gathers them without opening the file,
 * and choose_signaling_endpoint reads it when the variable gives nothing. The winning source goes
 * through take, which checks the URL and derives the collaborators' address from it. An error ends
 * the choice at once; it does not move on to the next source.
 */
#include "shell/endpoint_setting.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <boost/url/parse.hpp>

#include "session/endpoint.h"
#include "shell/app_config.h"

namespace velarin::app::shell {

namespace {

constexpr std::string_view kBuiltIn = "built-in";

// The file's endpoint: nothing when the file or the key is absent.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::optional<std::string>();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file sets the fail bit on text, not on in, so it gets through and parses to an empty
  // table. The second test catches a directory, which can open as a stream on Linux.
  if (!in || !std::filesystem::is_regular_file(file, ec)) {
    return make_error(fmt::format("Cannot read the settings file {}", file.string()));
  }
  toml::table table;
  try {
    table = toml::parse(text.str(), file.string());
  } catch (const toml::parse_error& e) {
    return make_error(fmt::format("The settings file {} is not valid TOML (line {}, column {}): {}",
                                  file.string(), e.source().begin.line, e.source().begin.column,
                                  e.description()));
  }
  std::optional<std::string> endpoint;
  // With no keys the loop body does not run and endpoint stays unset, so a file holding just
  // comments counts as no choice.
  for (const auto& [key, value] : table) {
    // A misspelt key would otherwise leave the built-in server in force without a word.
    if (key.str() != kEndpointSettingKey) {
      return make_error(fmt::format("The settings file {} has an unknown setting \"{}\"; the only one is {}",
                                    file.string(), key.str(), kEndpointSettingKey));
    }
    const auto* text_value = value.as_string();
    if (!text_value) {
      return make_error(fmt::format(
          "In the settings file {}, {} must be a text in quotes, such as \"wss://signal.example.org/ws\"",
          file.string(), kEndpointSettingKey));
    }
    // An empty text still counts as a value, so it is refused later as empty instead of giving way
    // to the built-in server.
    endpoint = text_value->get();
  }
  return endpoint;
}

// where opens the error text and undo closes it, so each source can tell the user how to get out
// of the problem.
Result<ChosenEndpoint> take(std::string url, std::string origin, std::string_view where,
                            std::string_view undo) {
  if (auto usable = check_endpoint(url); !usable) {
    return make_error(
        fmt::format("{} is not a usable signaling endpoint: {}. {}", where, usable.message(), undo));
  }
  // Must come before the return, which moves url away.
  auto address = collaborators_address(url);
  if (!address) return make_error(fmt::format("{}: {}", where, address.message()));
  return ChosenEndpoint{std::move(url), std::move(origin), std::move(*address)};
}

}  // namespace

std::filesystem::path default_settings_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored like an empty one. With HOME=/home/ann the result is
  // then /home/ann/.config/velarin-host/settings.toml.
  if (config && *config && std::filesystem::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".config";
  }
  return base / "velarin-host" / "settings.toml";
}

EndpointSources endpoint_sources(std::string built_in) {
  EndpointSources sources;
  sources.built_in = std::move(built_in);
  if (const char* value = std::getenv(kEndpointVariable)) sources.environment = value;
  sources.settings_file = default_settings_file();
  return sources;
}

Status check_endpoint(std::string_view url) {
  if (url.empty()) return make_error("it is empty");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return make_error(fmt::format("\"{}\" is not a URL ({})", url, parsed.error().message()));
  const auto& u = *parsed;
  // Tested ahead of the checks below because their messages quote the whole URL.
  if (u.has_userinfo()) return make_error("it holds a user name or password, which would be logged");
  if (u.scheme_id() == boost::urls::scheme::ws) {
    return make_error(
        fmt::format("\"{}\" uses ws; only wss is accepted, since ws would carry the session "
                    "password's hash and every message in the clear",
                    url));
  }
  if (u.scheme_id() != boost::urls::scheme::wss) {
    return make_error(fmt::format("\"{}\" must start with wss://", url));
  }
  if (u.has_fragment()) return make_error(fmt::format("\"{}\" has a fragment (#...)", url));
  if (u.has_port()) {
    const std::string port(u.port());
    unsigned long number = 0;
    // Five digits at most keep std::stoul from overflowing or throwing: 70000 is converted and
    // then fails the range test, 123456 is turned away unconverted. A bare colon after the host
    // gives an empty port and is refused too.
    const bool digits =
        !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (digits) number = std::stoul(port);
    if (!digits || number < 1 || number > 65535) {
      return make_error(fmt::format("\"{}\" has port \"{}\"; a port is a number from 1 to 65535", url, port));
    }
  }
  // Only success or failure counts here; the parsed endpoint is discarded.
  if (auto endpoint = session::parse_endpoint(url); !endpoint) {
    return make_error(fmt::format("\"{}\": {}", url, endpoint.message()));
  }
  return {};
}

Result<ChosenEndpoint> choose_signaling_endpoint(const EndpointSources& sources) {
  // A variable set to nothing counts as unset. When it has a value, the file is not read, so a
  // broken file cannot get in the way.
  if (sources.environment && !sources.environment->empty()) {
    return take(*sources.environment, kEndpointVariable, kEndpointVariable,
                "Correct it, or unset it to use the settings file or the built-in server.");
  }
  auto from_file = read_settings_file(sources.settings_file);
  if (!from_file) {
    return make_error(from_file.message() + ". Correct the file, or remove it to use the built-in server.");
  }
  // Two layers: from_file tells whether reading worked, the optional inside it whether the file
  // names an endpoint.
  if (*from_file) {
    return take(
        **from_file, sources.settings_file.string(),
        fmt::format("{} in the settings file {}", kEndpointSettingKey, sources.settings_file.string()),
        "Correct it, or remove it to use the built-in server.");
  }
  return take(sources.built_in, std::string(kBuiltIn), "The built-in endpoint",
              "The application needs a new build.");
}

}  // namespace velarin::app::shell
