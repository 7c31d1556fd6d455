// The signaling server under load: N sessions of one host and two collaborators each, all on loopback
// over wss, each session relaying R messages a second for S seconds. Prints the connection, registration
// and join rates, the relay latency (sender's write to the receiver's read, one clock), and the server's
// CPU and memory while it relays. It does so for a server with 1, 2 and one event loop per core (or the
// loop counts given), each in turn, then the figures side by side.
//
//   signal_load_bench [sessions, default 1000] [seconds, default 30] [messages per session per second,
//   default 10] [loop counts, default 1,2,CORES] [instances, default 1]
//
// With several instances they share sessions through a private redis-server (one loop each), and each
// session's host and two collaborators are on three different instances (as far as there are), so every
// relay crosses between instances: the dearest case a load balancer can make.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "redis/redis_server_process.h"
#include "signal/signal_server_process.h"
#include "signal_limits.h"
#include "velarin/shared/messages.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace velarin;

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Setup steps in flight at once, like a crowd arriving rather than one queue.
constexpr int kSetupConcurrency = 64;

// The stream sits behind a pointer because connect() builds it later, on the run's io_context.
// Coroutines keep references to these objects, so they must stay where they are in memory while a
// run lasts.
struct Connection {
  std::uint16_t port = 0;  // of the instance it connects to
  std::unique_ptr<Ws> ws;
  std::string id;  // client id the server gave
  // Set once the WebSocket handshake is through and cleared by read_loop when a read fails.
  // relay_loop and the final count of held sessions both go by it.
  bool open = false;
  std::uint64_t relays_received = 0;
};

// The unit that relay_loop drives. LoadRun::connection() numbers its members 0, 1 and 2 in this
// order.
struct Session {
  Connection host, one, two;
  std::string session_id;
};

// Filled by read_loop and relay_loop on the one thread that runs the io_context, so nothing here
// is locked. Latencies are stored in order of arrival and must be sorted before percentile() reads
// them.
struct Figures {
  std::vector<std::int64_t> latency_ns;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t errors = 0;
  std::string first_error;
  std::uint64_t write_failures = 0;
};

// CPU seconds since the process started. A single sample says little; run_server subtracts one
// taken at the start of relaying from one taken at its end.
struct CpuSample {
  double server_seconds = 0;
  double own_seconds = 0;
};

// User plus system CPU of a process so far, in seconds. A pid of 0 means this program itself, not
// "no process", so a caller without a process must not ask.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat(pid == 0 ? "/proc/self/stat" : fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12 || i == 13) ticks += std::stod(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0
  // s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS or VmHWM of a process, in MiB.
double memory_mib(pid_t pid, std::string_view key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // The key must include its colon. For "VmRSS:" and a value of 20480 kB, stod skips the
    // padding, stops at the unit, and the result is 20.0 MiB.
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  // A process that has gone, or a key it does not report, counts as 0 rather than as a failure.
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Nanoseconds since `origin` on the steady clock. The send stamp and the arrival time use the same
// origin, so their difference is a latency that no adjustment of the wall clock can distort.
std::int64_t now_ns(Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the text of one frame; empty on error.
asio::awaitable<std::optional<std::string>> read_text(Ws& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

// The buffer only refers to `text`, so the caller has to keep the string alive until the await
// returns. A stream takes one write at a time; callers keep to that by awaiting each write before
// the next.
asio::awaitable<bool> write_text(Ws& ws, const std::string& text) {
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The client side of one server run. Setup goes through run_steps in the order connect,
// register_as, join, as each needs what the one before it left; then run_server spawns read_loop
// and relay_loop. Everything runs on the thread that drives io(), so the counters are plain
// integers.
class LoadRun {
 public:
  LoadRun(std::size_t sessions, const std::vector<std::uint16_t>& ports, const std::filesystem::path& ca)
      : sessions_(sessions) {
    // The server is verified against this CA file, and the context must be set up before connect()
    // creates streams from it.
    tls_.load_verify_file(ca.string());
    tls_.set_verify_mode(asio::ssl::verify_peer);
    // Spreads a session over neighbouring instances. With three ports, session 0 uses ports 0, 1,
    // 2 and session 1 uses 1, 2, 0; with two, the host and the second collaborator share one; with
    // one, all three do.
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      sessions_[i].host.port = ports[i % ports.size()];
      sessions_[i].one.port = ports[(i + 1) % ports.size()];
      sessions_[i].two.port = ports[(i + 2) % ports.size()];
    }
  }

  asio::io_context& io() { return io_; }
  std::vector<Session>& sessions() { return sessions_; }
  Figures& figures() { return figures_; }

  // Runs steps 0..count-1, kSetupConcurrency at a time, for at most `limit`; returns how many succeeded.
  std::size_t run_steps(std::size_t count, std::function<asio::awaitable<bool>(std::size_t)> step,
                        std::chrono::seconds limit) {
    // The step function moves into the shared state too, so workers still suspended after the time
    // limit can go on calling it.
    auto state = std::make_shared<Steps>(Steps{count, std::move(step)});
    // Workers beyond the number of steps find nothing to claim and end at once, so a small count
    // needs no special case.
    for (int w = 0; w < kSetupConcurrency; ++w) asio::co_spawn(io_, step_worker(state), asio::detached);
    // A context that ran out of work in the phase before is stopped, and run_for would return
    // immediately without this.
    io_.restart();
    const auto deadline = Clock::now() + limit;
    while (state->finished < count && Clock::now() < deadline) io_.run_for(100ms);
    // Steps that failed and steps cut off by the limit are both missing from this number; only the
    // failed ones show in failures().
    return state->ok;
  }

  // Flat numbering of the connections, three to a session: 7 is session 2 (7 / 3) and its `one` (7
  // % 3 == 1). Connecting and registering use the same numbering, so 3k is the host of session k.
  Connection& connection(std::size_t i) {
    Session& s = sessions_[i / 3];
    return i % 3 == 0 ? s.host : (i % 3 == 1 ? s.one : s.two);
  }

  // Brings one connection up through TCP, TLS and WebSocket. Each layer needs the one below it
  // finished, and a failure in any of them leaves `open` false, which makes register_as skip the
  // connection.
  asio::awaitable<bool> connect(Connection& c) {
    beast::error_code ec;
    c.ws = std::make_unique<Ws>(io_, tls_);
    auto& ws = *c.ws;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), c.port);
    // One deadline for the TCP connection and the TLS handshake together, so a server that stops
    // answering fails the step instead of holding a worker.
    beast::get_lowest_layer(ws).expires_after(30s);
    co_await beast::get_lowest_layer(ws).async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return note_failure("connect: " + ec.message());
    // Relays are small writes. Without this the kernel could hold one back to join it with the
    // next, and the delay would show up as relay latency.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
    auto& ssl = ws.next_layer();
    // As in the server: record buffers released after every record make the allocator the bottleneck.
    SSL_clear_mode(ssl.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_set_tlsext_host_name(ssl.native_handle(), "localhost");
    ssl.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    co_await ssl.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return note_failure("TLS handshake: " + ec.message());
    // From here the WebSocket layer keeps its own timeouts. The 30 s deadline left running
    // underneath would cut a connection that is working.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    co_await ws.async_handshake("localhost", "/ws", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return note_failure("WebSocket handshake: " + ec.message());
    ws.text(true);
    c.open = true;
    co_return true;
  }

  // Sends the registration and takes the next message as its answer, which works because no
  // read_loop runs yet. `session_id` is null for the collaborators; only a host passes a place to
  // store the id that they join by.
  asio::awaitable<bool> register_as(Connection& c, std::optional<std::string>* session_id, bool host) {
    // Not counted as a failure here: connect() has already recorded why the connection is not
    // open.
    if (!c.open) co_return false;
    const std::string text = to_json(ClientMessage{client::Register{
        host ? ClientType::Host : ClientType::Remote, std::nullopt, std::nullopt, kProtocolVersion}});
    if (!co_await write_text(*c.ws, text)) co_return note_failure("register: write failed");
    auto answer = co_await read_text(*c.ws);
    if (!answer) co_return note_failure("register: connection ended");
    auto message = parse_server_message(*answer);
    // Null both when the answer does not parse and when it is some other message; the failure then
    // quotes the answer itself.
    auto* registered = message ? std::get_if<server::Registered>(&*message) : nullptr;
    if (!registered) co_return note_failure("register: " + *answer);
    c.id = registered->client_id.to_string();
    if (session_id) *session_id = registered->session_id.to_string();
    co_return true;
  }

  // Joins a registered collaborator to a session. Like register_as it reads the answer directly,
  // so it must finish before read_loop starts on the connection.
  asio::awaitable<bool> join(Connection& c, const std::string& session_id) {
    // An empty id means registration did not succeed, so there is nothing to join with.
    if (c.id.empty()) co_return false;
    const std::string text =
        fmt::format(R"({{"type":"join_session","session_id":"{}","password":null}})", session_id);
    if (!co_await write_text(*c.ws, text)) co_return note_failure("join: write failed");
    auto answer = co_await read_text(*c.ws);
    if (!answer) co_return note_failure("join: connection ended");
    // A plain text search, which expects no space after the colon. Any other answer fails the step
    // and is quoted.
    if (answer->find(R"("type":"session_status")") == std::string::npos)
      co_return note_failure("join: " + *answer);
    co_return true;
  }

  // Reads everything that arrives on one connection until it ends.
  asio::awaitable<void> read_loop(Connection& c) {
    // One buffer for the life of the connection, so its memory is reused instead of allocated for
    // every message.
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      co_await c.ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      // Any read error ends the loop, including the one caused when run_server closes the socket
      // at the end. Clearing `open` makes relay_loop pass over this sender.
      if (ec) {
        c.open = false;
        co_return;
      }
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      // Taken before the text is searched, so the time spent looking through the message stays out
      // of the latency.
      const std::int64_t arrived = now_ns(origin_);
      // Messages that are neither relays nor errors, such as notices left over from the setup, are
      // read and dropped.
      if (text.find(R"("type":"relay")") != std::string_view::npos) {
        ++c.relays_received;
        ++figures_.received;
        // A relay without a readable stamp still counts as received but adds no latency, so there
        // can be fewer latencies than relays.
        if (auto sent = sent_at(text)) figures_.latency_ns.push_back(arrived - *sent);
      } else if (text.find(R"("type":"error")") != std::string_view::npos) {
        if (figures_.errors++ == 0) figures_.first_error = std::string(text);
      }
      // The view `text` ends here. Without this the next message would be appended to this one,
      // and the search would find the old relay again.
      buffer.consume(buffer.size());
    }
  }

  // One session's traffic: every period one relay, in turn host -> one, one -> host, host -> two, two ->
  // host.
  asio::awaitable<void> relay_loop(Session& s, Clock::time_point start, Clock::duration period,
                                   Clock::time_point end) {
    asio::steady_timer timer(io_);
    for (std::uint64_t n = 0;; ++n) {
      // Reckoned from the start, not from the last wake-up, so lateness does not add up. With a
      // period of 100 ms, relay 30 is due 3 s after the start however late relay 29 was; overdue
      // relays go out back to back.
      const auto due = start + period * static_cast<std::int64_t>(n);
      // The end is exclusive: 30 s at 100 ms gives turns 0 to 299, 300 in all.
      if (due >= end) co_return;
      timer.expires_at(due);
      beast::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      struct Turn {
        Connection* from;
        const std::string* to;
      };
      // The host sends two of every four relays and receives the other two. Each collaborator has
      // one of each, so after three turns every member has been sent something.
      const Turn turns[] = {
          {&s.host, &s.one.id}, {&s.one, &s.host.id}, {&s.host, &s.two.id}, {&s.two, &s.host.id}};
      Connection* from = turns[n % 4].from;
      const std::string* to = turns[n % 4].to;
      // A skipped turn is not counted as sent, and `n` still advances, so the others keep their
      // places in the rotation.
      if (!from->open) continue;
      // An ICE candidate's worth of payload, stamped just before the write.
      const std::string text = fmt::format(
          R"({{"type":"relay","to":"{}","payload":{{"candidate":"candidate:842163049 1 udp 1677729535 127.0.0.1 49152 typ srflx raddr 0.0.0.0 rport 0 generation 0","sdpMid":"0","sdpMLineIndex":0,"seq":{},"t":{},"type":"IceCandidate"}}}})",
          *to, n, now_ns(origin_));
      // Counted before the write, so the write failures are part of the relays sent.
      ++figures_.sent;
      // Awaiting the write keeps a session to one write at a time. A slow one makes its later
      // relays late, and as the stamp is taken at the write itself, that waiting is not part of
      // their latency.
      if (!co_await write_text(*from->ws, text)) ++figures_.write_failures;
    }
  }

  Clock::time_point origin() const { return origin_; }
  const std::string& first_failure() const { return first_failure_; }
  std::size_t failures() const { return failures_; }

 private:
  // `next` is the first step not yet claimed. `finished` counts steps that ended either way, which
  // is what run_steps waits for; `ok` counts those that succeeded.
  struct Steps {
    std::size_t count;
    std::function<asio::awaitable<bool>(std::size_t)> step;
    std::size_t next = 0, ok = 0, finished = 0;
  };
  // The state is shared so that a phase cut short by its time limit leaves nothing dangling.
  static asio::awaitable<void> step_worker(std::shared_ptr<Steps> steps) {
    while (steps->next < steps->count) {
      // Claimed before the await. On a single thread nothing can run between the check and the
      // increment, so no step is taken twice.
      const std::size_t i = steps->next++;
      if (co_await steps->step(i)) ++steps->ok;
      ++steps->finished;
    }
  }

  // Finds the stamp that relay_loop wrote. The key with its quotes and colon is four characters,
  // hence the + 4, and "type" does not match it because of the closing quote. Parsing stops at the
  // comma after the number.
  static std::optional<std::int64_t> sent_at(std::string_view text) {
    const auto key = text.find(R"("t":)");
    if (key == std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data() + key + 4;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  }

  // Counts every failure but keeps the text of the first. It returns false so that a step can
  // record its reason and end in one statement.
  bool note_failure(std::string what) {
    if (failures_++ == 0) first_failure_ = std::move(what);
    return false;
  }

  // The hint of 1 says that one thread runs it. Declared before sessions_, it is destroyed after
  // the streams that depend on it.
  asio::io_context io_{1};
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  std::vector<Session> sessions_;
  Figures figures_;
  Clock::time_point origin_ = Clock::now();
  std::size_t failures_ = 0;
  std::string first_failure_;
};

// Expects ascending nanoseconds and returns milliseconds; no samples give 0. The index is rounded
// down: for 1000 samples and p = 0.99, 0.99 * 999 = 989.01 picks index 989. p = 1.0 gives the
// maximum.
double percentile(std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[index]) / 1e6;
}

// Each connection is a descriptor here and one in the server, which inherits this limit.
void raise_open_files_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t before = limit.rlim_cur;
  // A process may raise its soft limit as far as its hard limit without privileges. It is read
  // again below because the change can be refused, and the printed figure should be the one in
  // force.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("open files limit: %llu -> %llu\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(limit.rlim_cur));
}

// A missing argument, trailing characters ("30s"), a negative number or 0 all give the fallback.
// Refusing 0 matters, as the rate is later a divisor.
std::size_t arg_or(int argc, char** argv, int index, std::size_t fallback) {
  if (argc <= index) return fallback;
  std::size_t value = 0;
  const std::string_view text(argv[index]);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return (ec == std::errc() && end == text.data() + text.size() && value > 0) ? value : fallback;
}

// What one server run gives for the table at the end.
struct RunFigures {
  std::size_t loops = 0;
  // Sessions whose three connections were open at the end and had each received at least one
  // relay.
  std::size_t held = 0;
  double delivered_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double server_cpu_percent = 0;
  // Includes the CPU of Redis when there is one; server_cpu_percent covers the signaling servers
  // alone.
  double cpu_us_per_relay = 0;
  double rss_mib = 0;
  int status = -1;
};

// One complete measurement: start the servers, set up the connections, relay, report, close and
// stop. It returns nothing only when a process does not start or reach Redis; failed connections
// are reported and lower `held`. The servers are declared before `run`, so they outlive its
// connections.
std::optional<RunFigures> run_server(std::size_t loops, std::size_t instance_count, std::size_t session_count,
                                     std::size_t seconds, std::size_t rate) {
  const std::size_t connection_count = 3 * session_count;
  std::printf("\n--- %zu x velarin-signal --loops %zu ---\n", instance_count, loops);
  std::printf("load average at start: %s\n", load_average().c_str());
  // The server's own limits, except where the run needs more connections than it allows by default.
  testing::SignalServerOptions server_options;
  server_options.args = {"--loops", std::to_string(loops)};
  if (connection_count > velarin::signal::SignalLimits{}.max_connections) {
    server_options.args.push_back("--max-connections");
    server_options.args.push_back(std::to_string(connection_count));
  }
  std::unique_ptr<testing::RedisServerProcess> redis;
  // Redis has to be up first, because its address is part of every instance's command line.
  if (instance_count > 1) {
    auto started = testing::RedisServerProcess::start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.message().c_str());
      return std::nullopt;
    }
    redis = std::move(*started);
    server_options.args.push_back("--redis");
    server_options.args.push_back(redis->url());
  }
  std::vector<std::unique_ptr<testing::SignalServerProcess>> servers;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < instance_count; ++i) {
    auto started = testing::SignalServerProcess::start(server_options);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.message().c_str());
      return std::nullopt;
    }
    // A started process is not yet linked to the others. Relays cross between instances, so the
    // load waits until this one reports its Redis connection.
    if (redis && !(*started)->wait_for_output("Connected to Redis (inbox)", 10s)) {
      std::fprintf(stderr, "velarin-signal did not reach Redis: %s\n", (*started)->output().c_str());
      return std::nullopt;
    }
    std::printf("velarin-signal pid %d on port %u\n", static_cast<int>((*started)->pid()),
                (*started)->port());
    ports.push_back((*started)->port());
    servers.push_back(std::move(*started));
  }
  auto& server = *servers.front();
  // The server side's CPU: every instance, and Redis beside them.
  auto server_cpu_seconds = [&] {
    double total = 0;
    for (const auto& s : servers) total += process_cpu_seconds(s->pid());
    return total;
  };
  // Redis is measured apart from the instances. The checks of this pid below are needed, since
  // process_cpu_seconds(0) would return this program's own CPU.
  const pid_t redis_pid = redis ? redis->pid() : 0;

  // Only the first instance's CA file is loaded, so the certificates of the others have to verify
  // against it too.
  LoadRun run(session_count, ports, server.certificates().ca_file);
  auto& sessions = run.sessions();

  // Connections: TCP, TLS and the WebSocket handshake.
  auto t0 = Clock::now();
  const std::size_t connected = run.run_steps(
      connection_count, [&](std::size_t i) { return run.connect(run.connection(i)); }, 120s);
  const double connect_secs = seconds_since(t0);

  // Registrations: a host, then its two collaborators.
  t0 = Clock::now();
  // Sized in advance because the registration steps hold pointers to its elements. Each host
  // writes its own entry, and the collaborators pass null.
  std::vector<std::optional<std::string>> session_ids(session_count);
  const std::size_t registered = run.run_steps(
      connection_count,
      [&](std::size_t i) {
        const bool host = i % 3 == 0;
        return run.register_as(run.connection(i), host ? &session_ids[i / 3] : nullptr, host);
      },
      120s);
  const double register_secs = seconds_since(t0);
  for (std::size_t i = 0; i < session_count; ++i) sessions[i].session_id = session_ids[i].value_or("");

  t0 = Clock::now();
  // Numbers the collaborators alone, two to a session: step 5 is the second collaborator of
  // session 2. The joins form a phase of their own because they need the id from the host's
  // registration.
  const std::size_t joined = run.run_steps(
      2 * session_count,
      [&](std::size_t i) {
        Session& s = sessions[i / 2];
        return run.join(i % 2 == 0 ? s.one : s.two, s.session_id);
      },
      120s);
  const double join_secs = seconds_since(t0);

  std::printf(
      "%zu sessions (a host and two collaborators each), %zu messages per session per second for %zu s\n",
      session_count, rate, seconds);
  std::printf("connections: %zu of %zu in %.2f s: %.0f per second (TCP + TLS + WebSocket handshake)\n",
              connected, connection_count, connect_secs, static_cast<double>(connected) / connect_secs);
  std::printf("registrations: %zu of %zu in %.2f s: %.0f per second\n", registered, connection_count,
              register_secs, static_cast<double>(registered) / register_secs);
  std::printf("joins: %zu of %zu in %.2f s: %.0f per second\n", joined, 2 * session_count, join_secs,
              static_cast<double>(joined) / join_secs);
  if (run.failures() > 0)
    std::printf("setup failures: %zu, first: %s\n", run.failures(), run.first_failure().c_str());

  // Relaying: every session on its own timer, spread over one period.
  for (std::size_t i = 0; i < session_count; ++i) {
    for (Connection* c : {&sessions[i].host, &sessions[i].one, &sessions[i].two}) {
      // Started only now, since register_as and join read their answers themselves and a stream
      // allows one read at a time.
      if (c->open) asio::co_spawn(run.io(), run.read_loop(*c), asio::detached);
    }
  }
  // The time between two relays of one session: 100 ms at a rate of 10.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  // The 200 ms let the read loops start and clear what arrived during the setup before anything is
  // measured.
  const auto relay_start = Clock::now() + 200ms;
  const auto relay_end = relay_start + std::chrono::seconds(seconds);
  for (std::size_t i = 0; i < session_count; ++i) {
    // With 1000 sessions and a period of 100 ms, session 250 starts 25 ms in. Without the offset
    // all sessions would send in the same instant and the latency would measure the burst.
    const auto offset = period * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(session_count);
    asio::co_spawn(run.io(), run.relay_loop(sessions[i], relay_start + offset, period, relay_end),
                   asio::detached);
  }
  // The join phase left the context stopped for want of work.
  run.io().restart();
  run.io().run_until(relay_start);
  // Sampled after the wait, so clearing the setup's messages is not charged to relaying.
  const CpuSample cpu_before{server_cpu_seconds(), process_cpu_seconds(0)};
  const double redis_cpu_before = redis_pid ? process_cpu_seconds(redis_pid) : 0;
  double rss_max = 0;
  auto server_rss = [&] {
    double total = 0;
    for (const auto& s : servers) total += memory_mib(s->pid(), "VmRSS:");
    return total;
  };
  while (Clock::now() < relay_end) {
    // Runs in slices of at most a second so that memory can be sampled between them. No coroutine
    // runs while the sample is read, as this thread drives them all.
    run.io().run_until(std::min(relay_end, Clock::now() + 1s));
    rss_max = std::max(rss_max, server_rss());
  }
  const double relay_secs = seconds_since(relay_start);
  // Taken before the extra second below, which would otherwise add nearly idle time to the
  // figures.
  const CpuSample cpu_after{server_cpu_seconds(), process_cpu_seconds(0)};
  const double redis_cpu = redis_pid ? process_cpu_seconds(redis_pid) - redis_cpu_before : 0;
  // What is still on its way arrives now.
  run.io().run_for(1s);
  std::size_t held = 0;
  for (const Session& s : sessions) {
    const bool all_open = s.host.open && s.one.open && s.two.open;
    // A member gets its first relay within three turns, so a run with fewer turns than that, such
    // as 1 s at a rate of 1, counts no session as held.
    if (all_open && s.host.relays_received > 0 && s.one.relays_received > 0 && s.two.relays_received > 0)
      ++held;
  }
  Figures& f = run.figures();
  std::sort(f.latency_ns.begin(), f.latency_ns.end());
  std::printf("sessions held through the run: %zu of %zu\n", held, session_count);
  std::printf("relays: %llu sent, %llu delivered (%.0f per second), %llu write failures, %llu errors%s%s\n",
              static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.received),
              static_cast<double>(f.received) / static_cast<double>(seconds),
              static_cast<unsigned long long>(f.write_failures), static_cast<unsigned long long>(f.errors),
              f.errors ? ", first: " : "", f.first_error.c_str());
  std::printf("relay latency: p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n",
              percentile(f.latency_ns, 0.5), percentile(f.latency_ns, 0.99), percentile(f.latency_ns, 0.999),
              percentile(f.latency_ns, 1.0));
  const double server_cpu = cpu_after.server_seconds - cpu_before.server_seconds;
  std::printf(
      "server CPU while relaying: %.1f%% of one core over %zu instance(s) (%.1f us per relay delivered); "
      "this "
      "program: %.1f%%\n",
      100.0 * server_cpu / relay_secs, instance_count,
      f.received ? 1e6 * server_cpu / static_cast<double>(f.received) : 0.0,
      100.0 * (cpu_after.own_seconds - cpu_before.own_seconds) / relay_secs);
  if (redis_pid)
    std::printf("redis-server CPU while relaying: %.1f%% of one core\n", 100.0 * redis_cpu / relay_secs);
  // The floor avoids dividing by zero when the CPU used is too little to show up as a clock tick.
  std::printf("relays per CPU-second of the server side: %.0f\n",
              static_cast<double>(f.received) / std::max(1e-9, server_cpu + redis_cpu));
  double hwm = 0;
  // Each instance's own peak since it started, setup included. The peaks may fall at different
  // moments, so the sum can exceed the highest total sampled. It has to be read while the
  // processes still run.
  for (const auto& s : servers) hwm += memory_mib(s->pid(), "VmHWM:");
  std::printf(
      "server memory (all instances): RSS %.1f MiB now, %.1f MiB at most while relaying, %.1f MiB peak "
      "(VmHWM)\n",
      server_rss(), rss_max, hwm);
  std::printf("load average at end: %s\n", load_average().c_str());

  // Closing every connection at once is part of the server's job too.
  for (std::size_t i = 0; i < connection_count; ++i) {
    Connection& c = run.connection(i);
    beast::error_code ec;
    // Closes the TCP socket without a WebSocket or TLS goodbye, so the servers see every client
    // vanish. A connection whose step never ran has no stream.
    if (c.ws) beast::get_lowest_layer(*c.ws).socket().close(ec);
  }
  run.io().restart();
  // The closed sockets make the pending reads fail, and this gives the read loops time to end.
  run.io().run_for(2s);
  int status = 0;
  for (auto& s : servers) {
    // Every instance is stopped even after a bad exit; the last nonzero status is the one kept.
    if (const int st = s->stop(10s); st != 0) status = st;
  }
  std::printf("server exit status: %d\n", status);
  RunFigures out;
  out.loops = loops;
  out.held = held;
  // Divided by the seconds asked for, and `received` includes relays that arrived in the second
  // after the end.
  out.delivered_per_second = static_cast<double>(f.received) / static_cast<double>(seconds);
  out.p50_ms = percentile(f.latency_ns, 0.5);
  out.p99_ms = percentile(f.latency_ns, 0.99);
  out.server_cpu_percent = 100.0 * server_cpu / relay_secs;
  out.cpu_us_per_relay = f.received ? 1e6 * (server_cpu + redis_cpu) / static_cast<double>(f.received) : 0.0;
  out.rss_mib = rss_max;
  out.status = status;
  return out;
}

// "1,2,4" -> {1, 2, 4}; by default 1, 2 and one per core, each once.
std::vector<std::size_t> loop_counts(int argc, char** argv) {
  // Entries that are not positive whole numbers are skipped: "1,x,4" gives {1, 4}. Counts given
  // twice run twice; only the defaults are made distinct.
  std::vector<std::size_t> counts;
  if (argc > 4) {
    std::string_view text(argv[4]);
    while (!text.empty()) {
      const auto comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      std::size_t value = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
      if (ec == std::errc() && end == item.data() + item.size() && value > 0) counts.push_back(value);
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
  }
  if (counts.empty()) {
    // The library may report 0 cores when it cannot tell. Eight cores give {1, 2, 8}, two give {1,
    // 2}.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, cores}) {
      if (std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
    }
  }
  return counts;
}

}  // namespace

// Exits with 0 only if every run held all its sessions and its servers stopped with status 0, so a
// script can use it as a check.
int main(int argc, char** argv) {
  const std::size_t session_count = arg_or(argc, argv, 1, 1000);
  const std::size_t seconds = arg_or(argc, argv, 2, 30);
  const std::size_t rate = arg_or(argc, argv, 3, 10);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  // Must come before any server starts, since a child takes its limit from this process at that
  // moment.
  raise_open_files_limit();
  std::printf("%u cores; the load average includes this program and the server once they run\n",
              std::thread::hardware_concurrency());
  std::vector<RunFigures> runs;
  bool all_held = true;
  // Several instances run one loop each (Redis joins processes, not loops).
  const std::size_t instance_count = arg_or(argc, argv, 5, 1);
  // With several instances the loop counts on the command line are ignored and there is a single
  // run.
  const std::vector<std::size_t> counts =
      instance_count > 1 ? std::vector<std::size_t>{1} : loop_counts(argc, argv);
  for (std::size_t loops : counts) {
    auto run = run_server(loops, instance_count, session_count, seconds, rate);
    // A run that could not start ends the program without the closing table; the figures of
    // earlier runs are already printed.
    if (!run) return 1;
    all_held = all_held && run->held == session_count && run->status == 0;
    runs.push_back(*run);
  }
  std::printf("\n%zu sessions, %zu messages per session per second for %zu s\n", session_count, rate,
              seconds);
  std::printf("loops  sessions held  relays/s delivered  p50 ms    p99 ms  server CPU  us/relay  RSS MiB\n");
  for (const RunFigures& r : runs) {
    std::printf("%5zu  %13zu  %18.0f  %6.2f  %8.2f  %9.1f%%  %8.1f  %7.1f\n", r.loops, r.held,
                r.delivered_per_second, r.p50_ms, r.p99_ms, r.server_cpu_percent, r.cpu_us_per_relay,
                r.rss_mib);
  }
  return all_held ? 0 : 1;
}
