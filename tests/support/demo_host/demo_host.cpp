// velarin-demo-host: a headless host for the browser checks of the collaborators' page and the fault
// tests (the demo runs the desktop application itself). It shares every window of one application, starts a
// session against a given signaling endpoint (the product's endpoint is built in; this harness points at a
// local server and trusts its throwaway CA), and admits every collaborator at one level exactly as the
// shell's grant_permission does: admit at the level (a "PermissionGranted" relay), then start_webrtc.
//   velarin-demo-host --endpoint wss://localhost:PORT/ws --ca ca.pem --window-class NAME
//                     [--password P] [--grant LEVEL] [--ice stun:127.0.0.1:3478] [--seconds N]
//                     [--windows N] [--agent-events] [--keep-running]
// --windows waits until the application shows N windows (default 1). --agent-events prints the
// streaming engine's own reports (info and above) as "[target] [LEVEL] message" lines, which the
// application itself never collects. --keep-running stays up after the session has ended, as the
// application does, until --seconds pass or a signal comes.
// Prints "Session code: <id>" once registered; runs until --seconds pass, SIGTERM/SIGINT, or the
// server closes the connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "events/events.h"
#include "lib/logging.h"
#include "media/assemble_media.h"
#include "network/peer_factory.h"
#include "session/start_host.h"

namespace asio = boost::asio;
using namespace velarin;

namespace {

struct Options {
  std::string endpoint, ca_file, window_class;
  PermissionLevel grant = PermissionLevel::Interact;
  std::optional<std::string> password;
  std::vector<std::string> ice;
  int seconds = 0;
  std::size_t windows = 1;
  bool agent_events = false;
  bool keep_running = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--agent-events" || a == "--keep-running") {
      (a == "--agent-events" ? o.agent_events : o.keep_running) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    if (a == "--endpoint") o.endpoint = v;
    else if (a == "--ca") o.ca_file = v;
    else if (a == "--window-class") o.window_class = v;
    else if (a == "--password") o.password = v;
    else if (a == "--grant") {
      auto level = parse_permission_level(v);
      if (!level) return std::nullopt;
      o.grant = *level;
    }
    else if (a == "--ice") o.ice.push_back(v);
    else if (a == "--seconds") o.seconds = std::stoi(v);
    else if (a == "--windows")
      o.windows = std::stoul(v);
    else return std::nullopt;
  }
  if (o.endpoint.empty() || o.ca_file.empty() || o.window_class.empty() || o.windows == 0)
    return std::nullopt;
  return o;
}

// Plays the shell's part for each joining collaborator: admit at the configured level.
class AdmittingShell final : public app::session::UiEventSink {
 public:
  AdmittingShell(asio::any_io_executor ex, PermissionLevel level) : ex_(std::move(ex)), level_(level) {}
  void attach(app::session::HostHandle handle) { handle_ = std::move(handle); }
  void detach() { handle_.reset(); }

  Status emit(std::string_view event, const std::string& payload_json) override {
    std::printf("UI event %.*s %s\n", int(event.size()), event.data(), payload_json.c_str());
    std::fflush(stdout);
    if (event != app::session::kClientConnected || !handle_) return {};
    auto id = nlohmann::json::parse(payload_json, nullptr, false).value("id", std::string{});
    asio::co_spawn(ex_, grant(*handle_, id, level_), asio::detached);
    return {};
  }

 private:
  static asio::awaitable<void> grant(app::session::HostHandle handle, std::string id, PermissionLevel level) {
    // Values are named before each co_await: GCC 12 destroys temporaries of a co_await expression twice.
    auto admitting = handle.admit(id, level);
    auto sent = co_await std::move(admitting);
    if (!sent) co_return;
    auto offer = handle.start_webrtc(id);
    (void)co_await std::move(offer);
  }

  asio::any_io_executor ex_;
  PermissionLevel level_;
  std::optional<app::session::HostHandle> handle_;
};

std::vector<std::uint64_t> find_windows(const std::string& app_name) {
  std::vector<std::uint64_t> found;
  auto windows = host::enumerate_windows();
  if (!windows) {
    std::fprintf(stderr, "velarin-demo-host: %s\n", windows.message().c_str());
    return found;
  }
  for (const auto& w : *windows)
    if (w.app_name == app_name) found.push_back(w.window_id);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: velarin-demo-host --endpoint wss://HOST:PORT/ws --ca FILE --window-class NAME "
                 "[--password P] [--grant LEVEL] [--ice URL]... [--seconds N]\n");
    return 2;
  }
  (void)app::init_logging(app::LogOutputs{.standard_output = true, .file = std::nullopt});
  if (options->agent_events) {
    host::set_event_collector([](const host::Event& e) {
      if (e.level > host::EventLevel::info) return;
      const auto level = host::level_name(e.level);
      std::printf("[%.*s] [%.*s] %s\n", int(e.target.size()), e.target.data(), int(level.size()),
                  level.data(), e.message.c_str());
      std::fflush(stdout);
    });
  }

  std::vector<std::uint64_t> windows;
  for (int attempt = 0; attempt < 50 && windows.size() < options->windows; ++attempt) {
    windows = find_windows(options->window_class);
    if (windows.size() < options->windows) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (windows.size() < options->windows) {
    std::fprintf(stderr, "velarin-demo-host: %zu of %zu windows of %s\n", windows.size(), options->windows,
                 options->window_class.c_str());
    return 1;
  }
  for (auto window : windows)
    std::printf("Sharing window %llu (%s)\n", static_cast<unsigned long long>(window),
                options->window_class.c_str());

  std::ifstream ca(options->ca_file);
  std::stringstream ca_pem;
  ca_pem << ca.rdbuf();

  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });

  app::media::MediaOptions media;
  if (!options->ice.empty()) {
    IceConfig ice;
    for (const auto& url : options->ice) ice.servers.push_back(IceServer::stun(url));
    media.ice_config = ice;
    auto factory = host::PeerFactory::create({.allow_loopback = true});
    if (!factory) {
      std::fprintf(stderr, "velarin-demo-host: %s\n", factory.message().c_str());
      return 1;
    }
    media.peer_factory = *factory;
  }

  auto shell = std::make_shared<AdmittingShell>(runtime.get_executor(), options->grant);
  std::promise<void> ended;
  app::session::StartOptions start;
  start.endpoint = options->endpoint;
  start.trust.extra_ca_pem = ca_pem.str();
  start.on_session_end = [&](app::session::SessionEnd) { ended.set_value(); };

  auto assemble = app::media::streaming_media_assembly(runtime.get_executor(), media);
  auto starting = [&]() -> asio::awaitable<std::optional<Result<app::session::HostHandle>>> {
    auto start_call = app::session::start_host(shell, windows, options->password, assemble, start);
    auto result = co_await std::move(start_call);
    co_return std::optional<Result<app::session::HostHandle>>(std::move(result));
  };
  auto started = *asio::co_spawn(runtime, starting(), asio::use_future).get();
  int status = 0;
  if (!started) {
    std::fprintf(stderr, "velarin-demo-host: %s\n", started.message().c_str());
    status = 1;
  } else {
    shell->attach(*started);
    std::printf("Session code: %s\n", started->session_id().c_str());
    std::fflush(stdout);

    asio::signal_set signals(runtime, SIGINT, SIGTERM);
    std::promise<void> interrupted;
    signals.async_wait([&](auto, int) { interrupted.set_value(); });
    auto stop_requested = interrupted.get_future();
    auto loop_ended = ended.get_future();
    auto limit = options->seconds > 0 ? std::chrono::seconds(options->seconds) : std::chrono::hours(24);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline &&
           stop_requested.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           (options->keep_running ||
            loop_ended.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)) {
    }
    signals.cancel();
    auto stop = started->stop();
    asio::co_spawn(runtime, std::move(stop), asio::use_future).get();
    shell->detach();
    started = Error{"stopped"};  // drops the last handle
    loop_ended.wait_for(std::chrono::seconds(5));
    std::printf("Session stopped\n");
  }
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  return status;
}
