#pragma once
// Builds the media side of a hosting session for the selected windows: the streaming manager with
// the fixed session configuration, and the input injector whose origin is the first window's
// top-left corner, read at session start and again before each pointer event (the window may move).

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/window_bounds.h"
#include "input/posted_event.h"
#include "network/peer_factory.h"
#include "session/session_media.h"
#include "streaming/manager.h"
#include "velarin/shared/ice.h"

namespace velarin::app::media {

using WindowBoundsSource = std::function<Result<velarin::host::WindowBounds>(std::uint64_t window_id)>;

// Internal seams with the product's choices as defaults; nothing here is a user setting.
struct MediaOptions {
  // Empty: the built-in ICE list. Tests give a loopback list.
  std::optional<IceConfig> ice_config;
  // Empty: the process-wide factory. Tests give one that gathers loopback candidates.
  std::shared_ptr<velarin::host::PeerFactory> peer_factory;
  WindowBoundsSource window_bounds;  // empty: the platform's get_window_bounds
  // Empty: the system's input backend.
  std::function<std::unique_ptr<velarin::host::InputBackend>()> input_backend;
  velarin::host::StreamingDependencies streaming;  // its peer_factory is set from the one above
};

// The configuration every session streams with.
velarin::host::StreamingConfig session_streaming_config(std::vector<std::uint64_t> window_ids, IceConfig ice);

// The assembly start_host calls; the manager's tasks run for the session on `runtime`.
session::AssembleSessionMedia streaming_media_assembly(boost::asio::any_io_executor runtime,
                                                       MediaOptions options = {});

}  // namespace velarin::app::media
