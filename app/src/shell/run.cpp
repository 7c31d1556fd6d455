#include "shell/run.h"

#include <glib-unix.h>
#include <pthread.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "capture/capture.h"
#include "commands/command_handler.h"
#include "commands/stop_steps.h"
#include "lib/logging.h"
#include "media/assemble_media.h"
#include "network/peer_factory.h"
#include "session/start_host.h"
#include "shell/app_config.h"
#include "shell/automation.h"
#include "shell/bridge.h"
#include "shell/display_loss.h"
#include "shell/endpoint_setting.h"
#include "shell/main_thread.h"
#include "shell/main_window.h"
#include "shell/page_scheme.h"
#include "shell/runtime.h"
#include "shell/session_tracker.h"

namespace velarin::app::shell {

namespace asio = boost::asio;

namespace {

constexpr unsigned kRuntimeThreads = 4;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartFailureStatus = 101;
constexpr int kDisplayLostStatus = 1;
constexpr auto kSessionGoodbyeLimit = std::chrono::seconds(5);
// The exit waits for a start still connecting (itself limited to 15 s to connect and 15 s to register),
// then for the stop to be queued; never longer than this.
constexpr auto kExitStopLimit = std::chrono::seconds(40);
constexpr const char* kPageLostReason =
    "Hosting was stopped: the window's page stopped unexpectedly and had to be reloaded";

// What the window and the sessions need, built before any window exists.
struct AppContext {
  BuildFlavour flavour;  // its endpoint is the one in force: the build's, or the musician's own
  std::string endpoint_origin;
  std::string collaborators_url;
  // Set when the musician's endpoint is unusable: the window says why and no session starts.
  std::optional<std::string> endpoint_problem;
  std::shared_ptr<velarin::host::PeerFactory> peer_factory;  // empty: the process-wide one
};

Result<AppContext> create_context() {
  AppContext context;
  context.flavour = build_flavour();
  if (auto endpoint = choose_signaling_endpoint(endpoint_sources(context.flavour.signaling_endpoint))) {
    context.flavour.signaling_endpoint = endpoint->url;
    context.endpoint_origin = endpoint->origin;
    context.collaborators_url = endpoint->collaborators_url;
  } else {
    context.endpoint_problem = endpoint.message();
  }
  if (!g_resources_get_info(kPageResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
    return make_error("the embedded page is missing");
  if (context.flavour.allow_loopback_peers) {
    auto factory = velarin::host::PeerFactory::create({.allow_loopback = true});
    if (!factory) return make_error(factory.message());
    context.peer_factory = *factory;
  }
  return context;
}

// Runs create_context on a thread with a stack of its own size and waits for it.
std::optional<Result<AppContext>> create_context_on_own_stack() {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->result = create_context();
        } catch (const std::exception& e) {
          j->result = make_error(e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], wanted) == 0) return true;
  return false;
}

std::string result_text(const CommandResult& result) {
  return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A spawned task's result must have an empty state.
asio::awaitable<std::optional<CommandResult>> run_command(asio::awaitable<CommandResult> call) {
  co_return co_await std::move(call);
}

// A page reloaded in a new process knows nothing of the session the old one hosted, and no one could
// admit or refuse its collaborators: the session stops with its usual steps and the new page is told why.
asio::awaitable<void> stop_for_lost_page(AppState state, std::shared_ptr<Bridge> bridge) {
  auto stopping = stop_host_gracefully(std::move(state), StopCause::page_process_ended);
  if (co_await std::move(stopping))
    (void)bridge->emit(session::kSessionEnded, session::session_ended_payload(kPageLostReason));
}

void settle(PendingReply& reply, const CommandResult& result) {
  if (result) {
    reply.resolve(result_text(result));
  } else {
    reply.reject(result.message());
  }
}

}  // namespace

int run(int argc, char** argv) {
  // 1. What the builder needs: the runtime and the pool for blocking window-system calls.
  AsyncRuntime runtime(kRuntimeThreads);
  asio::thread_pool blocking(1);

  // 2. The managed state, empty.
  AppState state;

  // 3. Logging: standard output and the rotating file.
  if (auto logging = init_logging(); !logging)
    std::fprintf(stderr, "velarin-host: %s\n", logging.message().c_str());
  const Logger log{kAppTarget};

  // 5 (before the handler, which needs the context's address and peers).
  auto context = create_context_on_own_stack();
  if (!context) {
    std::fprintf(stderr, "velarin-host: could not start the thread that creates the application context\n");
    return kStartFailureStatus;
  }
  if (!*context) {
    std::fprintf(stderr, "velarin-host: failed to create the application context: %s\n",
                 context->message().c_str());
    return kStartFailureStatus;
  }
  AppContext app = std::move(**context);
  if (app.endpoint_problem) {
    log.error("Signaling endpoint refused: {}", *app.endpoint_problem);
  } else {
    log.info("Signaling endpoint: {} ({})", app.flavour.signaling_endpoint, app.endpoint_origin);
  }

  // 4. The command handler.
  SessionTracker sessions;
  std::shared_ptr<Bridge> bridge;
  media::MediaOptions media_options;
  media_options.ice_config = app.flavour.ice_config;
  media_options.peer_factory = app.peer_factory;
  auto assembly = media::streaming_media_assembly(runtime.executor(), media_options);

  CommandServices services;
  services.check_permissions = [] { return velarin::host::check_all_permissions(); };
  services.request_permissions = [] { return velarin::host::request_all_permissions(); };
  services.enumerate_windows = [] { return velarin::host::enumerate_windows(); };
  services.blocking = blocking.get_executor();
  services.start_session =
      [&](std::vector<std::uint64_t> ids,
          std::optional<std::string> password) -> asio::awaitable<Result<session::HostHandle>> {
    if (app.endpoint_problem) co_return make_error(*app.endpoint_problem);
    session::StartOptions options;
    options.endpoint = app.flavour.signaling_endpoint;
    options.on_session_end = [&sessions](session::SessionEnd) { sessions.ended(); };
    sessions.started();
    auto starting =
        session::start_host(bridge, std::move(ids), std::move(password), assembly, std::move(options));
    auto started = co_await std::move(starting);
    if (!started) sessions.ended();  // no loop was started
    co_return started;
  };
  const CommandHandler handler{HostCommands(state, std::move(services))};

  auto on_invocation = [&](std::string name, std::string args_json, PendingReply reply) {
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    switch (command_kind(name)) {
      case CommandKind::unknown:
        reply.reject(unknown_command(name).message);
        return;
      case CommandKind::synchronous: {
        auto result = handler.run_sync(name, args);
        settle(reply, result);
        return;
      }
      case CommandKind::asynchronous:
        break;
    }
    auto pending = std::make_shared<PendingReply>(std::move(reply));
    // Here, on the thread that delivers the page's calls in the page's order, the command takes its place
    // in that order; the runtime's threads may start the tasks in any order.
    auto call = handler.run(std::move(name), std::move(args));
    asio::co_spawn(runtime.executor(), run_command(std::move(call)),
                   [pending](std::exception_ptr failure, std::optional<CommandResult> outcome) {
                     CommandResult result = outcome ? std::move(*outcome) : make_error("The command failed");
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         result = make_error(std::string("The command failed: ") + e.what());
                       } catch (...) {
                         result = make_error("The command failed");
                       }
                     }
                     run_on_main([pending, result = std::move(result)] { settle(*pending, result); });
                   });
  };

  // 6. The application: GTK, the web context with the page's scheme, the window and its bridge.
  g_set_prgname("velarin-host");
  g_set_application_name(kProductName);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "velarin-host: cannot open the display\n");
    return kStartFailureStatus;
  }
  // Destroyed when run returns, after the runtime has stopped: work dropped meanwhile is released here.
  MainThread gtk_thread;
  // Without a display there is nothing left to show or share: the session says goodbye, within a bounded
  // time, and the application ends with an error.
  DisplayLossWatch display_loss(
      [&] {
        log.error("Lost the connection to the display - stopping host");
        auto stopping = asio::co_spawn(runtime.executor(),
                                       stop_host_gracefully(state, StopCause::app_exiting), asio::use_future);
        if (stopping.wait_for(kSessionGoodbyeLimit) != std::future_status::ready ||
            !sessions.wait_all_ended(kSessionGoodbyeLimit))
          log.warn("A session did not end in time; exiting anyway");
      },
      kDisplayLostStatus);
  gtk_window_set_default_icon_name(kApplicationId);
  GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new_ephemeral());
  register_page_scheme(web_context.get());
  bridge = std::make_shared<Bridge>(app.collaborators_url, on_invocation, app.endpoint_problem.value_or(""));

  const bool automation = app.flavour.allow_automation && has_argument(argc, argv, "--automation");
  MainWindowOptions window_options;
  window_options.context = web_context.get();
  window_options.controlled_by_automation = automation;
  window_options.on_close_request = [&] {
    asio::co_spawn(runtime.executor(), stop_host_gracefully(state, StopCause::window_closing),
                   asio::detached);
  };
  window_options.on_destroyed = [] { gtk_main_quit(); };
  window_options.on_page_process_ended = [&] {
    asio::co_spawn(runtime.executor(), stop_for_lost_page(state, bridge), asio::detached);
  };
  MainWindow window = create_main_window(window_options);
  bridge->attach(window.view);
  if (automation) allow_automation(web_context.get(), window.view);
  webkit_web_view_load_uri(window.view, kPageUri);
  gtk_widget_show_all(window.window);

  // A termination signal is an exit request like any other.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  // 7. The loop; when it ends the application is exiting.
  gtk_main();
  PendingReply::page_gone();
  // Replies and events from now on are dropped: nothing runs GTK or WebKit off this thread.
  gtk_thread.close();
  // No loop dispatches the signal sources any more: a termination signal from now on (a second one, when
  // a signal ended the loop) ends the process at once instead of being swallowed.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);

  // Exit requested: stop the session on the runtime while this thread waits (a start still
  // connecting finishes first and is then stopped).
  auto exit_stop = asio::co_spawn(runtime.executor(), stop_host_gracefully(state, StopCause::app_exiting),
                                  asio::use_future);
  if (exit_stop.wait_for(kExitStopLimit) != std::future_status::ready)
    log.warn("The session could not be stopped in time; exiting anyway");
  else if (!sessions.wait_all_ended(kSessionGoodbyeLimit))
    log.warn("A session did not end in time; exiting anyway");
  runtime.stop();
  blocking.join();
  return 0;
}

}  // namespace velarin::app::shell
