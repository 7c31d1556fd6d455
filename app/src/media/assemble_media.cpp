/*
 * Builds the media and input halves of a session from the selected windows and the server's
 * relays. streaming_media_assembly() returns a callable that starts assemble() once per session;
 * that coroutine creates the streaming manager, sets up an input injector that tracks window
 * positions, and wraps both in a SessionIo. Only a missing peer factory makes assembly fail; a
 * window whose bounds cannot be read costs no more than a warning.
 */
#include "media/assemble_media.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "capture/capture.h"
#include "concurrency/blocking.h"
#include "lib/logging.h"
#include "media/injector_session_input.h"
#include "media/streaming_session_media.h"

namespace velarin::app::media {

namespace asio = boost::asio;
using velarin::host::InputInjector;
using velarin::host::StreamingManager;
using velarin::host::WindowBounds;

namespace {

// Everything is taken by value because the coroutine may suspend and moves parts out of its
// arguments.
asio::awaitable<Result<session::SessionIo>> assemble(asio::any_io_executor runtime, MediaOptions options,
                                                     std::vector<std::uint64_t> window_ids,
                                                     std::vector<IceServer> relay_servers) {
  const Logger log{kHostTarget};
  log.info("Using {} selected windows for capture: [{}]", window_ids.size(), fmt::join(window_ids, ", "));
  // Read now, because window_ids is moved into the streaming configuration further down.
  const std::optional<std::uint64_t> first =
      window_ids.empty() ? std::nullopt : std::optional<std::uint64_t>(window_ids.front());

  // The manager itself cannot fail; the WebRTC factory it stands on can.
  auto dependencies = std::move(options.streaming);
  // A factory supplied in the options wins; the shared default is requested only without one, and
  // its failure ends assembly before a manager or injector exists.
  if (options.peer_factory) {
    dependencies.peer_factory = std::move(options.peer_factory);
  } else {
    auto factory = velarin::host::PeerFactory::shared_default();
    if (!factory) {
      log.error("Failed to create streaming manager: {}", factory.message());
      co_return make_error(fmt::format("Failed to create streaming manager: {}", factory.message()));
    }
    dependencies.peer_factory = std::move(*factory);
  }
  IceConfig ice = options.ice_config ? std::move(*options.ice_config) : IceConfig::default_config();
  // Relays are appended after the configured or default servers, so they add to that list and do
  // not replace it.
  for (auto& relay : relay_servers) {
    log.info("Adding the signaling server's relay to the ICE list: {}", fmt::join(relay.urls, " "));
    ice.servers.push_back(std::move(relay));
  }
  auto manager = StreamingManager::create(
      runtime, session_streaming_config(std::move(window_ids), std::move(ice)), std::move(dependencies));

  InputInjector injector(options.input_backend ? options.input_backend()
                                               : velarin::host::make_system_input_backend());
  injector.enable();
  // Pointer input aimed at a shared window lands where that window is now.
  {
    // Copied and not moved, because options.window_bounds is needed again for the first window
    // below.
    WindowBoundsSource source =
        options.window_bounds ? options.window_bounds : WindowBoundsSource(velarin::host::get_window_bounds);
    injector.locate_windows(
        [source = std::move(source)](std::uint64_t window) -> std::optional<velarin::host::ScreenPoint> {
          Result<WindowBounds> now = source(window);
          // An empty result tells the injector that the window's position is unknown at the
          // moment.
          if (!now) return std::nullopt;
          return velarin::host::ScreenPoint{now->x, now->y};
        });
  }
  // With no window selected, neither a fixed origin nor a window to follow is set.
  if (first) {
    WindowBoundsSource source = options.window_bounds ? std::move(options.window_bounds)
                                                      : WindowBoundsSource(velarin::host::get_window_bounds);
    auto query = [source = std::move(source), id = *first] { return source(id); };
    // The window system is asked off the runtime's threads.
    Result<WindowBounds> bounds = co_await velarin::host::run_blocking(manager->executors().blocking, query);
    if (bounds) {
      injector.set_window_origin(bounds->x, bounds->y);
      log.info("Input injector window origin set to ({}, {})", bounds->x, bounds->y);
    } else {
      // Not fatal: the origin stays unset, and the follower installed below asks for the position
      // again later.
      log.warn("Failed to get window bounds for input origin: {}", bounds.message());
    }
    // The window may be moved during the session: pointer input follows it.
    injector.follow_window([source = std::move(query)]() -> std::optional<velarin::host::ScreenPoint> {
      Result<WindowBounds> now = source();
      if (!now) return std::nullopt;
      return velarin::host::ScreenPoint{now->x, now->y};
    });
  }

  session::SessionIo io;
  io.media = std::make_shared<StreamingSessionMedia>(std::move(manager));
  // The injector is moved away here, so all its setup has to come before this line.
  io.input = std::make_shared<InjectorSessionInput>(std::move(injector));
  co_return io;
}

}  // namespace

velarin::host::StreamingConfig session_streaming_config(std::vector<std::uint64_t> window_ids,
                                                        IceConfig ice) {
  velarin::host::StreamingConfig config;
  config.window_ids = std::move(window_ids);
  config.ice_config = std::move(ice);
  config.fps = 30;
  config.audio_enabled = true;
  config.adaptive_quality = true;
  return config;
}

// The returned callable can be used for several sessions: its captures are const, so each call
// copies the runtime and the options, and what assemble() moves out belongs to that call alone.
// Objects that the options hold by shared pointer are still common to all sessions.
session::AssembleSessionMedia streaming_media_assembly(asio::any_io_executor runtime, MediaOptions options) {
  return [runtime = std::move(runtime), options = std::move(options)](std::vector<std::uint64_t> window_ids,
                                                                      std::vector<IceServer> relay_servers) {
    return assemble(runtime, options, std::move(window_ids), std::move(relay_servers));
  };
}

}  // namespace velarin::app::media
