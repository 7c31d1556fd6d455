/*
 * Turns the arguments after the program name into a ServerOptions, or into the first error met,
 * and builds the help text. parse_options walks the list once, taking an option and its value
 * together, and small converters check numbers and addresses on the way. Rules that concern
 * several options are checked only after the walk, so they hold whatever order the options come
 * in. Defaults that depend on the machine or on another option are filled in there too.
 * Certificate, key and secret files are only stored as paths here, not opened.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "page_files.h"
#include "velarin/shared/password.h"

namespace velarin::signal {
namespace {

// T sets the upper bound: a number too large for it is refused rather than wrapped, so 4294967296
// fails for a 32-bit field. `min` is the lower bound and is itself accepted.
template <class T>
Result<T> parse_number(std::string_view option, std::string_view text, T min) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit and still reports success, so the
  // end must be compared as well: "12x" would otherwise pass as 12. Empty text, a leading space
  // and a plus sign are refused through `ec`.
  if (ec != std::errc{} || end != text.data() + text.size() || value < min) {
    return make_error(
        fmt::format("{}: expected a whole number of at least {}, got \"{}\"", option, min, text));
  }
  return value;
}

Result<ListenAddress> parse_listen(std::string_view option, std::string_view text) {
  // The last colon splits host from port, because an IPv6 host has colons of its own: "[::1]:8443"
  // gives "[::1]" and "8443". A colon in first place means there is no host, so ":8443" is
  // refused; listening on every address has to be asked for, as with 0.0.0.0.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return make_error(fmt::format("{}: expected HOST:PORT, got \"{}\"", option, text));
  }
  std::string_view host = text.substr(0, colon);
  // The brackets belong to the HOST:PORT notation only; the host is stored without them, as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Read into 32 bits, wider than a port, so that 70000 is still a number here and falls to the
  // range check below. The minimum is 0 because port 0 is a valid request.
  auto port = parse_number<std::uint32_t>(option, text.substr(colon + 1), 0);
  // One message covers both a port that is no number and one out of range, and quotes the whole
  // address instead of the port alone. After this check the cast to 16 bits loses nothing.
  if (!port || *port > 65535) return make_error(fmt::format("{}: bad port in \"{}\"", option, text));
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(*port)};
}

// A thread each: more than any machine this serves has cores.
constexpr std::size_t kMaxLoops = 256;

}  // namespace

// When an option is repeated the last value wins, except for --relay-url, which collects. The
// caller must look at `help` before using anything else: with it set, the required options may be
// missing.
Result<ServerOptions> parse_options(std::span<const std::string> args) {
  ServerOptions options;
  bool have_listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Returns at once, so the checks after the loop are skipped and --help works without --listen
    // or a certificate. An error in an earlier argument is still reported first.
    if (name == "--help" || name == "-h") {
      options.help = true;
      return options;
    }
    if (name == "--verbose") {
      options.verbose = true;
      continue;
    }
    // The options left at this point all take a value. This comes before the name is looked at, so
    // an unknown option in last place is reported as missing its value.
    if (i + 1 >= args.size()) return make_error(fmt::format("{}: missing value (see --help)", name));
    // Stepping the index here keeps the loop from reading the value as the next option. The value
    // is taken as it stands, even if it begins with dashes.
    const std::string& value = args[++i];
    // Writes the target only after the number has passed, so a bad value leaves the default alone.
    // Zero is refused, which is why --resume-grace-secs does not use this.
    auto seconds = [&](std::chrono::seconds& target) -> Status {
      auto n = parse_number<std::int64_t>(name, value, 1);
      if (!n) return n.error();
      target = std::chrono::seconds(*n);
      return {};
    };
    // Takes its number type from the field it fills, so the overflow check fits that field's width
    // and stays right if the field's type changes. The minimum is 1, as in `seconds`.
    auto count = [&](auto& target) -> Status {
      using T = std::remove_reference_t<decltype(target)>;
      auto n = parse_number<T>(name, value, 1);
      if (!n) return n.error();
      target = *n;
      return {};
    };
    SignalLimits& l = options.limits;
    // Starts as success; the branches that store a value directly leave it so, and those using
    // `count` or `seconds` put their result here for the one check at the end of the loop.
    Status status;
    if (name == "--listen") {
      auto listen = parse_listen(name, value);
      if (!listen) return listen.error();
      options.listen_host = listen->host;
      options.listen_port = listen->port;
      // A flag of its own, since port 0 is a legal value and cannot stand for "not given".
      have_listen = true;
    } else if (name == "--metrics-listen") {
      auto listen = parse_listen(name, value);
      if (!listen) return listen.error();
      options.metrics_listen = *listen;
    } else if (name == "--cert") {
      options.cert_file = value;
    } else if (name == "--key") {
      options.key_file = value;
    } else if (name == "--page-dir") {
      options.page_dir = value;
    } else if (name == "--relay-url") {
      // Only the scheme is checked; host, port and transport are passed on as written.
      if (!value.starts_with("turn:") && !value.starts_with("turns:")) {
        return make_error(fmt::format("{}: expected a turn: or turns: URL, got \"{}\"", name, value));
      }
      // Adds rather than replaces, so the order on the command line is kept.
      options.relay_urls.push_back(value);
    } else if (name == "--relay-secret-file") {
      options.relay_secret_file = value;
    } else if (name == "--redis") {
      auto address = parse_redis_url(value);
      // The parser of the URL does not know which option it serves, so the name is put in front
      // here.
      if (!address) return make_error(fmt::format("{}: {}", name, address.message()));
      options.redis = *address;
    } else if (name == "--loops") {
      // `count` refuses 0, so after the loop 0 can only mean that --loops was not given.
      status = count(options.loops);
    } else if (name == "--max-message-bytes") {
      status = count(l.max_message_bytes);
    } else if (name == "--max-clients") {
      status = count(l.default_max_clients);
    } else if (name == "--max-clients-limit") {
      status = count(l.max_clients_limit);
    } else if (name == "--session-timeout") {
      status = seconds(l.default_session_timeout);
    } else if (name == "--max-session-timeout") {
      status = seconds(l.max_session_timeout);
    } else if (name == "--idle-timeout") {
      status = seconds(l.idle_timeout);
    } else if (name == "--max-failed-joins") {
      status = count(l.max_failed_joins);
    } else if (name == "--failed-join-window") {
      status = seconds(l.failed_join_window);
    } else if (name == "--max-queued-messages") {
      status = count(l.max_queued_messages);
    } else if (name == "--max-connections") {
      status = count(l.max_connections);
    } else if (name == "--max-password-checks") {
      status = count(l.max_password_checks);
    } else if (name == "--resume-grace-secs") {
      // 0 is allowed: a drop then ends things at once.
      auto n = parse_number<std::uint32_t>(name, value, 0);
      if (!n) return n.error();
      l.resume_grace = std::chrono::seconds(*n);
    } else {
      return make_error(fmt::format("{}: unknown option (see --help)", name));
    }
    // A new branch that can fail must either set `status` or return by itself, or its error is
    // lost.
    if (!status) return status.error();
  }
  if (!have_listen) return make_error("--listen is required (see --help)");
  if (options.loops > kMaxLoops) return make_error(fmt::format("--loops: at most {}", kMaxLoops));
  // Must run before the default for loops is filled in: at this point 0 and 1 both pass, while a
  // default of 8 on a machine with eight cores would be refused though nobody asked for it.
  if (options.redis && options.loops > 1) {
    return make_error(
        "--redis runs one loop per process: run one process per core instead, each with --redis");
  }
  // Set before the next line, which would otherwise replace the 0 with one loop per core.
  if (options.redis) options.loops = 1;
  // hardware_concurrency() may return 0 when the number of cores is unknown; the server needs at
  // least one loop.
  if (options.loops == 0) options.loops = std::max(1u, std::thread::hardware_concurrency());
  // Tests only that both were named; whether the files can be loaded shows later, when the server
  // is created.
  if (options.cert_file.empty() || options.key_file.empty()) {
    return make_error("--cert and --key are required: the server speaks TLS only (see --help)");
  }
  // True when exactly one of the two is given. With neither, both sides are true and the test
  // passes; with URLs but no file it reads false != true and fails; with a file but no URLs, true
  // != false, it fails as well.
  if (options.relay_urls.empty() != !options.relay_secret_file) {
    return make_error("--relay-url and --relay-secret-file go together (see --help)");
  }
  // Keeps the default within the cap by raising the cap, not by lowering the default:
  // --max-clients 50 with --max-clients-limit 20 ends with both at 50. Done after the loop, since
  // either option may come first.
  if (options.limits.default_max_clients > options.limits.max_clients_limit) {
    options.limits.max_clients_limit = options.limits.default_max_clients;
  }
  // The same rule for lifetimes: a default of 7200 seconds with a cap of 3600 raises the cap to
  // 7200.
  if (options.limits.default_session_timeout > options.limits.max_session_timeout) {
    options.limits.max_session_timeout = options.limits.default_session_timeout;
  }
  return options;
}

// Each {} in the text takes the next argument of the list at its end, in order. A line with a
// figure that is moved, added or removed needs the same change there: two numbers swapped by
// mistake would still compile and print under the wrong option. A literal brace in the text has to
// be doubled, and the text must not contain a closing parenthesis directly followed by a double
// quote, which ends the raw string.
std::string help_text() {
  // A fresh set of limits, so the help shows the built-in defaults even when other values stand
  // before --help on the command line.
  const SignalLimits d;
  return fmt::format(
      R"(Usage: velarin-signal --listen HOST:PORT --cert FILE --key FILE [options]

Signaling server for Velarin Host sessions. Hosts register sessions, collaborators join them, and the
server relays JSON messages between the members of one session over secure WebSockets (wss, path /ws).
It speaks TLS only. With --page-dir it also serves the collaborators' web page over https.

Required:
  --listen HOST:PORT        address to listen on, e.g. 0.0.0.0:8443 or [::1]:8443; port 0 lets the system
                            choose. The first line printed is "Listening on HOST:PORT" with the real port.
  --cert FILE               server certificate chain, PEM
  --key FILE                private key of the certificate, PEM

Options:
  --page-dir DIR            serve the collaborators' page from DIR at https://HOST:PORT/ (index.html for
                            /). Only the files directly in DIR whose names end in one of
                              {}
                            are served; never sub-folders (such as the page's tests), hidden files or
                            links leading out of DIR. Without it every page request is answered 404
  --loops N                 event loops, each on a thread of its own (default: one per core). Connections
                            are handed to the loops in turn; a session lives on the loop of its host's
                            connection, and a collaborator on another loop is served there through it.
                            With 1 everything runs on one thread; at most {}
  --max-message-bytes N     largest accepted message; larger ones are answered with invalid_message and
                            skipped (default {})
  --max-clients N           collaborators per session when the host gives no limit (default {})
  --max-clients-limit N     cap on the limit a host asks for (default {})
  --session-timeout SECS    session lifetime when the host gives none (default {}); on expiry every
                            member is told (session_expired / kicked) and disconnected
  --max-session-timeout SECS  cap on the lifetime a host asks for (default {})
  --idle-timeout SECS       close a connection that sends nothing, not even the answer to the server's
                            keep-alive ping (sent halfway through), for SECS (default {})
  --max-failed-joins N      failed joins (unknown session, wrong password) allowed per source address
                            within the window; further joins are answered rate_limited (default {})
  --failed-join-window SECS the window of --max-failed-joins (default {})
  --max-queued-messages N   messages waiting for one slow reader before it is disconnected; it is also
                            disconnected once {} MiB of messages wait for it (default {})
  --max-connections N       simultaneous connections; further ones are closed at once. The server raises
                            its open files limit to fit, as far as the hard limit allows (default {})
  --max-password-checks N   session password checks running or waiting at once; a join with a password
                            beyond them is answered rate_limited (default {})
  --resume-grace-secs SECS  how long a host or collaborator whose connection dropped (no close frame)
                            keeps its place (default {}). The session and its members go on; what is
                            sent to the one away is held for it (up to {} messages) until it comes back
                            with its resume token (resume_session) or the time runs out, which ends
                            things as a closed connection does. 0: a drop ends things at once, and no
                            resume tokens are handed out
  --metrics-listen HOST:PORT  also answer plain http on this address (choose a private one, e.g.
                            127.0.0.1:9100): GET /healthz says "ok" while the server serves, GET /metrics
                            gives sessions, connections, participants away, joins admitted and
                            refused (by reason), resumes, relayed messages and bytes, bytes in and
                            out, password checks queued and certificate reloads in the Prometheus text
                            format. Off by default; never
                            served on --listen
  --relay-url URL           a TURN relay hosts and collaborators may use when they cannot reach each
                            other directly, e.g. turn:relay.example.org:3478?transport=udp or
                            turns:relay.example.org:5349; repeat it for each URL of the relay. Needs
                            --relay-secret-file
  --relay-secret-file FILE  the secret shared with the relay (its static-auth-secret, with
                            use-auth-secret), on the first line of FILE; never give it on the command
                            line. Each host (in "registered") and each collaborator who joins (in
                            "session_status") gets "ice_servers": the relay URLs with a user name
                            "EXPIRY:ID" (the session's end in Unix seconds, their client id) and a
                            credential, base64 of HMAC-SHA1(secret, user name), which the relay checks
                            itself. The file is read at start. Without these options no relay is
                            offered and the replies carry no "ice_servers"
  --redis URL               share sessions with the other servers pointed at the same Redis
                            (redis://HOST[:PORT][/DB]): any of them takes any participant, whichever
                            server holds the session. Runs one event loop (not with --loops above
                            1): run one process per core instead. Off by default: one server on its own
  --verbose                 also log each relayed message (sender and recipient only, never payloads)
  --help                    show this text

Fixed limits:
  - A session password hash must be pbkdf2-sha256$ITERATIONS$SALT$KEY (salt {}-{} bytes, key {}-{} bytes,
    padded base64) with {} to {} iterations: every join costs the server that many rounds. A host
    registering anything else is answered invalid_input and stays unregistered.
  - {} MiB of messages queued for one connection (see --max-queued-messages).
  - TLS handshake and WebSocket handshake: {} s each. Page requests: headers up to {} KiB, {} s per
    request or answer.

Signals:
  SIGHUP                    load --cert and --key again, for connections accepted from then on (a
                            renewed certificate); open connections and their sessions go on. A pair
                            that cannot be loaded, or a key that does not match, is logged and the
                            current pair stays in use
  SIGTERM, SIGINT           tell every participant the server is shutting down, close, and exit 0

Output: one log line per event on standard output (UTC time stamps). Exit status: 0 after a signal
to stop, 1 when the server cannot start (certificate, key, page directory, relay secret file or address), 2 for a bad
command line.

Passwords, password hashes, relay secrets, relay credentials and resume tokens are never logged;
relayed payloads are never logged.
)",
      page_extensions_text(), kMaxLoops, d.max_message_bytes, d.default_max_clients, d.max_clients_limit,
      d.default_session_timeout.count(), d.max_session_timeout.count(), d.idle_timeout.count(),
      d.max_failed_joins, d.failed_join_window.count(), d.max_queued_bytes / (1024 * 1024),
      d.max_queued_messages, d.max_connections, d.max_password_checks, d.resume_grace.count(),
      kMaxHeldMessages, kPasswordMinSaltBytes, kPasswordMaxSaltBytes, kPasswordMinKeyBytes,
      kPasswordMaxKeyBytes, kPasswordMinIterations, kPasswordMaxIterations,
      d.max_queued_bytes / (1024 * 1024), kHandshakeTimeout.count(), kMaxRequestHeaderBytes / 1024,
      kRequestTimeout.count());
}

}  // namespace velarin::signal
