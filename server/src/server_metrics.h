#pragma once
// What an operator watches: counts kept by each event loop on its own thread (so plain integers), added
// up over the loops for a scrape and written in the Prometheus text exposition format.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "velarin/shared/messages.h"

namespace velarin::signal {

struct ServerMetrics {
  std::uint64_t joins_admitted = 0;
  std::map<ErrorCode, std::uint64_t> joins_refused;  // by the code the collaborator was answered with
  std::uint64_t resumes = 0;  // participants who took their place back over a new connection
  std::uint64_t relayed_messages = 0;
  std::uint64_t relayed_bytes = 0;   // of the frames delivered to relay recipients
  std::uint64_t received_bytes = 0;  // WebSocket message bytes read from participants
  std::uint64_t sent_bytes = 0;      // WebSocket message bytes written to participants
  std::uint64_t certificate_reloads = 0;
  std::uint64_t certificate_reload_failures = 0;

  void join_refused(ErrorCode code) { ++joins_refused[code]; }
  ServerMetrics& operator+=(const ServerMetrics& other);
};

// What is true at the moment of a scrape.
struct MetricsGauges {
  std::size_t sessions = 0;
  std::size_t connections = 0;   // accepted TCP connections, page requests included
  std::size_t participants = 0;  // WebSocket connections
  std::size_t participants_away = 0;
  std::size_t password_checks_queued = 0;
};

// Every series is written, those still at zero included, so a dashboard never sees one appear.
std::string prometheus_text(const ServerMetrics& metrics, const MetricsGauges& gauges);

}  // namespace velarin::signal
