#pragma once
// The operator's plain-http endpoint, on an address of their choosing apart from the public port:
//   GET /healthz  200 "ok" while the server serves (503 "stopping" once it is shutting down)
//   GET /metrics  the counters in the Prometheus text format
// Anything else is 404 (405 for other methods). Requests are not logged: a scraper asks every few
// seconds.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velarin::signal {

struct MetricsSource {
  // Asked of every event loop, each on its own thread.
  std::function<boost::asio::awaitable<std::string>()> metrics_text;
  std::function<bool()> serving;
};

boost::asio::awaitable<void> serve_metrics_connection(boost::asio::ip::tcp::socket socket,
                                                      MetricsSource source);

}  // namespace velarin::signal
