// Which signaling endpoint the application uses: the built-in one, the settings file's, or the
// environment's; and that a value which is there but unusable is refused rather than replaced.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/endpoint_setting.h"

namespace velarin::app::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBuiltIn = "wss://signal.velarin.app/ws";

class EndpointSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velarin-settings.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `file` nothing: no settings file at all.
  EndpointSources sources(std::optional<std::string> environment, std::optional<std::string> file) {
    const fs::path path = dir_ / "velarin-host" / "settings.toml";
    fs::remove_all(dir_ / "velarin-host");
    if (file) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << *file;
    }
    return {kBuiltIn, std::move(environment), path};
  }

  fs::path dir_;
};

TEST_F(EndpointSetting, ChoosesTheEndpointInForce) {
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::optional<std::string> file;
    const char* url;
    const char* origin;  // "file": the settings file's path
    const char* collaborators_url;
  };
  const Case cases[] = {
      {"no file: the built-in one", std::nullopt, std::nullopt, kBuiltIn, "built-in",
       "https://signal.velarin.app/"},
      {"an empty file", std::nullopt, "", kBuiltIn, "built-in", "https://signal.velarin.app/"},
      {"a file of comments", std::nullopt, "# signaling_endpoint = \"wss://x/ws\"\n", kBuiltIn, "built-in",
       "https://signal.velarin.app/"},
      {"the file's endpoint", std::nullopt, "signaling_endpoint = \"wss://signal.example.org/ws\"\n",
       "wss://signal.example.org/ws", "file", "https://signal.example.org/"},
      {"a port", std::nullopt, "signaling_endpoint = 'wss://signal.example.org:8443/ws'",
       "wss://signal.example.org:8443/ws", "file", "https://signal.example.org:8443/"},
      {"an IPv6 literal", std::nullopt, "signaling_endpoint = \"wss://[2001:db8::5]:9443/ws\"",
       "wss://[2001:db8::5]:9443/ws", "file", "https://[2001:db8::5]:9443/"},
      {"the environment above the file", "wss://10.0.0.7/ws",
       "signaling_endpoint = \"wss://other.example/ws\"", "wss://10.0.0.7/ws", "VELARIN_SIGNALING_ENDPOINT",
       "https://10.0.0.7/"},
      {"an empty variable counts as unset", "", "signaling_endpoint = \"wss://signal.example.org/ws\"",
       "wss://signal.example.org/ws", "file", "https://signal.example.org/"},
  };
  for (const Case& c : cases) {
    auto s = sources(c.environment, c.file);
    auto chosen = choose_signaling_endpoint(s);
    ASSERT_TRUE(chosen) << c.name << ": " << chosen.message();
    EXPECT_EQ(chosen->url, c.url) << c.name;
    EXPECT_EQ(chosen->origin, std::string(c.origin) == "file" ? s.settings_file.string() : c.origin)
        << c.name;
    EXPECT_EQ(chosen->collaborators_url, c.collaborators_url) << c.name;
  }
}

TEST_F(EndpointSetting, RefusesAnUnusableValueInsteadOfFallingBack) {
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::optional<std::string> file;
    std::vector<std::string> says;  // "FILE" stands for the settings file's path
  };
  const Case cases[] = {
      {"ws in the file",
       std::nullopt,
       "signaling_endpoint = \"ws://signal.example.org/ws\"",
       {"FILE", "uses ws", "only wss", "remove it to use the built-in server"}},
      {"ws in the environment, a good file",
       "ws://signal.example.org/ws",
       "signaling_endpoint = \"wss://signal.example.org/ws\"",
       {"VELARIN_SIGNALING_ENDPOINT", "uses ws", "unset it"}},
      {"not a URL", "signal.example.org", std::nullopt, {"VELARIN_SIGNALING_ENDPOINT", "signal.example.org"}},
      {"a space in the host",
       std::nullopt,
       "signaling_endpoint = \"wss://signal example.org/ws\"",
       {"FILE", "is not a URL"}},
      {"https instead of wss",
       std::nullopt,
       "signaling_endpoint = \"https://signal.example.org/ws\"",
       {"FILE", "must start with wss://"}},
      {"no host", std::nullopt, "signaling_endpoint = \"wss:///ws\"", {"FILE", "no host"}},
      {"port 0",
       std::nullopt,
       "signaling_endpoint = \"wss://signal.example.org:0/ws\"",
       {"FILE", "port \"0\""}},
      {"port past 65535",
       std::nullopt,
       "signaling_endpoint = \"wss://[::1]:70000/ws\"",
       {"FILE", "port \"70000\""}},
      {"an empty value in the file", std::nullopt, "signaling_endpoint = \"\"", {"FILE", "it is empty"}},
      {"a password in the URL",
       "wss://me:secret@signal.example.org/ws",
       std::nullopt,
       {"VELARIN_SIGNALING_ENDPOINT", "user name or password"}},
      {"a fragment",
       std::nullopt,
       "signaling_endpoint = \"wss://signal.example.org/ws#x\"",
       {"FILE", "fragment"}},
      {"not TOML",
       std::nullopt,
       "signaling_endpoint = wss://signal.example.org/ws\n",
       {"FILE", "not valid TOML", "line 1", "Correct the file"}},
      {"a number", std::nullopt, "signaling_endpoint = 8443", {"FILE", "text in quotes"}},
      {"a misspelt key",
       std::nullopt,
       "signalling_endpoint = \"wss://signal.example.org/ws\"",
       {"FILE", "unknown setting \"signalling_endpoint\""}},
  };
  for (const Case& c : cases) {
    auto s = sources(c.environment, c.file);
    auto chosen = choose_signaling_endpoint(s);
    ASSERT_FALSE(chosen) << c.name << " chose " << chosen->url;
    for (std::string part : c.says) {
      if (part == "FILE") part = s.settings_file.string();
      EXPECT_NE(chosen.message().find(part), std::string::npos) << c.name << ": " << chosen.message();
    }
    EXPECT_EQ(chosen.message().find("secret"), std::string::npos) << c.name << ": " << chosen.message();
  }
}

TEST_F(EndpointSetting, AFileThatCannotBeReadIsRefused) {
  auto s = sources(std::nullopt, std::nullopt);
  fs::create_directories(s.settings_file);  // a folder where the file should be
  auto chosen = choose_signaling_endpoint(s);
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.message().find("Cannot read the settings file " + s.settings_file.string()),
            std::string::npos)
      << chosen.message();
}

TEST(SettingsFile, LivesInTheXdgConfigFolder) {
  struct Case {
    const char* xdg_config_home;  // null: unset
    const char* home;
    const char* file;
  };
  const Case cases[] = {
      {"/cfg", "/home/m", "/cfg/velarin-host/settings.toml"},
      {nullptr, "/home/m", "/home/m/.config/velarin-host/settings.toml"},
      {"", "/home/m", "/home/m/.config/velarin-host/settings.toml"},
      // A relative value is not a base directory and is ignored.
      {"cfg", "/home/m", "/home/m/.config/velarin-host/settings.toml"},
  };
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  const std::optional<std::string> xdg = saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
  const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  for (const Case& c : cases) {
    if (c.xdg_config_home) {
      setenv("XDG_CONFIG_HOME", c.xdg_config_home, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    setenv("HOME", c.home, 1);
    EXPECT_EQ(default_settings_file(), c.file) << (c.xdg_config_home ? c.xdg_config_home : "(unset)");
  }
  if (xdg)
    setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (home)
    setenv("HOME", home->c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace velarin::app::shell
