#pragma once
// The application's compiled-in configuration: identity, its one window, the built-in signaling endpoint
// (a musician's own replaces it at start, endpoint_setting.h) and, derived from an endpoint, the address
// collaborators open.

#include <cstdint>
#include <optional>
#include <string>

#include "velarin/shared/ice.h"
#include "velarin/shared/result.h"

namespace velarin::app::shell {

inline constexpr const char* kProductName = "Velarin Host";
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kApplicationId = "app.velarin.Host";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Velarin Host";
inline constexpr int kWindowWidth = 400;
inline constexpr int kWindowHeight = 500;

// What differs between the product and the loopback copy tests and the demo use.
struct BuildFlavour {
  std::string signaling_endpoint;
  std::optional<IceConfig> ice_config;  // empty: the built-in public list
  bool allow_loopback_peers = false;
  bool allow_automation = false;  // honour --automation (WebDriver) for one run
};

// Defined once per executable.
BuildFlavour build_flavour();

// wss://host[:port]/ws -> https://host[:port]/, where the signaling server serves the collaborators' page.
Result<std::string> collaborators_address(std::string_view signaling_endpoint);

}  // namespace velarin::app::shell
