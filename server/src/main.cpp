// velarin-signal: the signaling server for Velarin Host sessions.

#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "open_files_limit.h"
#include "options.h"
#include "signal_server.h"

namespace {

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velarin::signal;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  // The logger does not exist yet, so a bad command line goes to standard error, with an exit
  // status of its own.
  if (!options) {
    std::cerr << "velarin-signal: " << options.message() << "\n";
    return 2;
  }
  if (options->help) {
    std::cout << help_text();
    return 0;
  }

  auto logger = spdlog::stdout_logger_mt("velarin-signal");
  // The literal Z is true only because the pattern is formatted in UTC.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ [%l] %v", spdlog::pattern_time_type::utc);
  logger->set_level(options->verbose ? spdlog::level::debug : spdlog::level::info);
  // Trace is the lowest level, so each line is flushed as it is written and a reader on a pipe
  // sees it at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);

  // The limit belongs to the whole process and is raised before the server is created and opens
  // its sockets.
  if (auto warning = fit_open_files_limit(options->limits.max_connections); !warning.empty()) {
    spdlog::warn("{}", warning);
  }
  try {
    boost::asio::io_context io(1);
    auto server = SignalServer::create(io, *options);
    if (!server) {
      spdlog::error("{}", server.message());
      return 1;
    }
    spdlog::info("Listening on {}", address_text((*server)->local_endpoint()));
    spdlog::info("Serving on {} event loop{}", (*server)->loop_count(),
                 (*server)->loop_count() == 1 ? "" : "s");
    if (!options->relay_urls.empty()) {
      spdlog::info("Offering the relay {} to hosts and collaborators", fmt::join(options->relay_urls, " "));
    }
    if (auto metrics = (*server)->metrics_endpoint()) {
      spdlog::info("Health and metrics on http://{}/healthz and /metrics", address_text(*metrics));
    }
    (*server)->start();

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Armed once, so stop() is called from here at most once.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) (*server)->stop();
    });
    // SIGHUP: a renewed certificate; sessions already running keep their connections.
    boost::asio::signal_set reload(io, SIGHUP);
    // A named std::function, because the handler has to pass itself to the next wait; it is
    // captured by reference and must outlive io.run().
    std::function<void(const boost::system::error_code&, int)> on_reload =
        [&](const boost::system::error_code& ec, int) {
          if (ec) return;
          (*server)->reload_certificate();
          // One wait delivers one signal; without arming it again a second SIGHUP would reload
          // nothing.
          reload.async_wait(on_reload);
        };
    reload.async_wait(on_reload);
    // A write to a connection the peer has closed would otherwise end the process; ignored, it
    // comes back as an error.
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
  } catch (const std::exception& ex) {
    spdlog::error("Server failed: {}", ex.what());
    return 1;
  }
  spdlog::info("Stopped");
  return 0;
}
