/*
 * Adds up the counts of several event loops and writes the total, with the gauges of the moment,
 * as Prometheus text. The loops' ServerMetrics are merged with operator+=, and prometheus_text()
 * renders the sum through series(). Refused joins are written separately because they form one
 * metric with a label per error code. Nothing here takes a lock, so the caller has to pass figures
 * that no loop is still changing.
 */
#include "server_metrics.h"

#include <array>

#include <fmt/format.h>

namespace velarin::signal {

namespace {

// The codes a join can be refused with.
constexpr std::array kJoinRefusals{ErrorCode::SessionNotFound, ErrorCode::SessionExpired,
                                   ErrorCode::SessionFull,     ErrorCode::PasswordRequired,
                                   ErrorCode::InvalidPassword, ErrorCode::RateLimited,
                                   ErrorCode::InvalidInput,    ErrorCode::Unauthorized};

// Appends one metric without labels. The numbered placeholders let the name be passed once and
// printed three times; with 3 sessions the last line reads velarin_signal_sessions 3.
void series(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type,
                 value);
}

}  // namespace

ServerMetrics& ServerMetrics::operator+=(const ServerMetrics& o) {
  joins_admitted += o.joins_admitted;
  // operator[] starts a code this side has not seen at zero, so 2 refusals there and none here
  // give 2.
  for (const auto& [code, count] : o.joins_refused) joins_refused[code] += count;
  resumes += o.resumes;
  relayed_messages += o.relayed_messages;
  relayed_bytes += o.relayed_bytes;
  received_bytes += o.received_bytes;
  sent_bytes += o.sent_bytes;
  certificate_reloads += o.certificate_reloads;
  certificate_reload_failures += o.certificate_reload_failures;
  return *this;
}

std::string prometheus_text(const ServerMetrics& m, const MetricsGauges& g) {
  std::string out;
  series(out, "velarin_signal_sessions", "gauge", "Sessions registered and not yet ended.", g.sessions);
  series(out, "velarin_signal_connections", "gauge", "Open TCP connections (WebSocket and page requests).",
         g.connections);
  series(out, "velarin_signal_participants", "gauge", "Open WebSocket connections.", g.participants);
  series(out, "velarin_signal_participants_away", "gauge",
         "Hosts and collaborators whose connection dropped, within their grace period.", g.participants_away);
  series(out, "velarin_signal_password_checks_queued", "gauge", "Session password checks running or waiting.",
         g.password_checks_queued);
  series(out, "velarin_signal_joins_admitted_total", "counter", "Collaborators admitted to a session.",
         m.joins_admitted);
  // The format allows one HELP and one TYPE line per metric name, so they go ahead of the loop
  // over the codes.
  out +=
      "# HELP velarin_signal_joins_refused_total Joins refused, by the error code answered.\n"
      "# TYPE velarin_signal_joins_refused_total counter\n";
  // Works on a copy because the added zeros are for the output alone; try_emplace leaves a code
  // that already has a count as it is.
  std::map<ErrorCode, std::uint64_t> refused = m.joins_refused;
  for (ErrorCode code : kJoinRefusals) refused.try_emplace(code, 0);
  for (const auto& [code, count] : refused) {
    // Doubled braces come out as single ones, which gives the label its {reason="..."} form.
    fmt::format_to(std::back_inserter(out), "velarin_signal_joins_refused_total{{reason=\"{}\"}} {}\n",
                   to_string(code), count);
  }
  series(out, "velarin_signal_resumes_total", "counter",
         "Hosts and collaborators who resumed their place over a new connection.", m.resumes);
  series(out, "velarin_signal_relayed_messages_total", "counter", "Relay messages delivered.",
         m.relayed_messages);
  series(out, "velarin_signal_relayed_bytes_total", "counter", "Bytes of the relay messages delivered.",
         m.relayed_bytes);
  series(out, "velarin_signal_received_bytes_total", "counter", "WebSocket message bytes received.",
         m.received_bytes);
  series(out, "velarin_signal_sent_bytes_total", "counter", "WebSocket message bytes sent.", m.sent_bytes);
  series(out, "velarin_signal_certificate_reloads_total", "counter",
         "Certificate and key reloads (SIGHUP) that took effect.", m.certificate_reloads);
  series(out, "velarin_signal_certificate_reload_failures_total", "counter",
         "Certificate and key reloads that failed; the previous pair stays in use.",
         m.certificate_reload_failures);
  return out;
}

}  // namespace velarin::signal
