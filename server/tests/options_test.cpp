// The command line: --help explains every option, and bad command lines are refused with a reason.

#include <gtest/gtest.h>

#include "child_process.h"
#include "options.h"
#include "signal/signal_server_process.h"

namespace velarin::signal {
namespace {

// Checks the command line in two ways: the built program is run with --help and its text searched,
// while parsing is tested in-process through parse, which lets the tests pass a braced list of
// arguments. A parse gives either options, whose fields are compared, or a message, in which a
// telling fragment is looked for. The help lists are literal, so changing a limit or its wording
// means changing them as well.
Result<ServerOptions> parse(std::vector<std::string> args) {
  return parse_options(args);
}

TEST(Options, HelpNamesEveryOptionAndLimit) {
  // Runs the real program, so this covers what an operator sees and not just a string in the
  // parser.
  const auto printed =
      velarin::test::run_to_end({velarin::testing::signal_server_binary().string(), "--help"});
  ASSERT_TRUE(printed) << printed.message();
  const std::string& help = *printed;
  for (const char* option : {"--listen",
                             "--cert",
                             "--key",
                             "--page-dir",
                             "--max-message-bytes",
                             "--max-clients",
                             "--max-clients-limit",
                             "--session-timeout",
                             "--max-session-timeout",
                             "--idle-timeout",
                             "--max-failed-joins",
                             "--failed-join-window",
                             "--max-queued-messages",
                             "--max-connections",
                             "--max-password-checks",
                             "--resume-grace-secs",
                             "--relay-url",
                             "--relay-secret-file",
                             "--redis",
                             "--verbose",
                             "--help",
                             "/ws"}) {
    // EXPECT reports each missing name in one run. The list also holds /ws, which is the WebSocket
    // path and not an option.
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // The limits that are not options are stated too, with their values.
  for (const char* limit :
       {"4 MiB", "1000 to 1000000 iterations", "pbkdf2-sha256$ITERATIONS$SALT$KEY", "invalid_input",
        "rate_limited", ".html, .mjs, .js, .css, .svg, .png, .ico, .json", "sub-folders", "16 KiB", "10 s",
        "30 s", "up to 256 messages"}) {
    EXPECT_NE(help.find(limit), std::string::npos) << limit;
  }
}

TEST(Options, Parsing) {
  auto ok = parse({"--listen", "[::1]:8443", "--cert", "c.pem", "--key", "k.pem", "--max-clients", "4",
                   "--idle-timeout", "30", "--resume-grace-secs", "0"});
  ASSERT_TRUE(ok) << ok.message();
  // The brackets only separate an IPv6 address from its port: "[::1]:8443" becomes host "::1" and
  // port 8443.
  EXPECT_EQ(ok->listen_host, "::1");
  EXPECT_EQ(ok->listen_port, 8443);
  EXPECT_EQ(ok->limits.default_max_clients, 4u);
  EXPECT_EQ(ok->limits.idle_timeout, std::chrono::seconds(30));
  // Zero is a valid grace period, unlike for --max-clients, where the table below expects it to be
  // refused. Without the option the grace is 60 seconds, as the next check shows.
  EXPECT_EQ(ok->limits.resume_grace, std::chrono::seconds(0));
  EXPECT_EQ(parse({"--listen", "h:1", "--cert", "c", "--key", "k"})->limits.resume_grace,
            std::chrono::seconds(60));
  EXPECT_FALSE(parse({"--listen", "h:1", "--cert", "c", "--key", "k"})->redis) << "alone by default";
  auto shared = parse({"--listen", "h:1", "--cert", "c", "--key", "k", "--redis", "redis://10.0.0.5:6380/1"});
  // Fails both when parsing fails and when it succeeds without setting redis. Only the first has a
  // message to print.
  ASSERT_TRUE(shared && shared->redis) << (shared ? "" : shared.message());
  EXPECT_EQ(shared->redis->host, "10.0.0.5");
  EXPECT_EQ(shared->redis->port, 6380);
  EXPECT_EQ(shared->redis->db, 1);
  EXPECT_EQ(shared->loops, 1u) << "one loop beside Redis, whatever the cores";

  struct Case {
    std::vector<std::string> args;
    const char* error_mentions;
  };
  // Each line is complete except for the one thing under test, so the refusal can't come from
  // something else. 70000 is above the highest port, 65535. 4294967296 is 2^32, which would become
  // 0 if cut to 32 bits and so pass as a valid grace period. The two relay options are refused
  // when either is given alone, and --redis is refused together with two loops.
  const Case refused[] = {
      {{"--cert", "c", "--key", "k"}, "--listen"},
      {{"--listen", "127.0.0.1:1"}, "TLS only"},
      {{"--listen", "127.0.0.1", "--cert", "c", "--key", "k"}, "HOST:PORT"},
      {{"--listen", "127.0.0.1:70000", "--cert", "c", "--key", "k"}, "port"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--max-clients", "0"}, "--max-clients"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--max-password-checks", "0"},
       "--max-password-checks"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--idle-timeout", "-5"}, "--idle-timeout"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--idle-timeout"}, "missing value"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--resume-grace-secs", "-1"},
       "--resume-grace-secs"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--resume-grace-secs", "4294967296"},
       "--resume-grace-secs"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--plain-ws", "1"}, "unknown option"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--relay-url", "turn:h:3478"}, "go together"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--relay-secret-file", "s"}, "go together"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--relay-url", "https://h",
        "--relay-secret-file", "s"},
       "turn: or turns:"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--relay-secret", "s"}, "unknown option"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--redis", "http://h:6379"}, "--redis"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--redis"}, "missing value"},
      {{"--listen", "127.0.0.1:1", "--cert", "c", "--key", "k", "--redis", "redis://h", "--loops", "2"},
       "one loop per process"},
  };
  for (const Case& c : refused) {
    auto result = parse(c.args);
    // Stops here if the line was accepted, since there would be no message to search. The expected
    // fragment is printed to tell which case it was.
    ASSERT_FALSE(result) << c.error_mentions;
    // Looks for a fragment only, so messages can be reworded as long as they still name the option
    // or the reason.
    EXPECT_NE(result.message().find(c.error_mentions), std::string::npos) << result.message();
  }
}

}  // namespace
}  // namespace velarin::signal
