/*
 * Checks the default STUN server list and that IceServer::stun stores its argument as given.
 */
#include "velarin/shared/ice.h"

#include <gtest/gtest.h>

namespace velarin {
namespace {

TEST(IceConfig, DefaultIsTwoStunServersOnPort19302) {
  auto config = IceConfig::default_config();
  ASSERT_EQ(config.servers.size(), 2u);
  for (const auto& server : config.servers) {
    ASSERT_EQ(server.urls.size(), 1u);
    const auto& url = server.urls[0];
    EXPECT_EQ(url.rfind("stun:", 0), 0u) << url;
    // The length test has to come first: for a text under 6 characters, size() - 6 would wrap
    // around and substr would throw.
    EXPECT_TRUE(url.size() > 6 && url.substr(url.size() - 6) == ":19302") << url;
    EXPECT_FALSE(server.username);
    EXPECT_FALSE(server.credential);
  }
  EXPECT_NE(config.servers[0].urls[0], config.servers[1].urls[0]);
}

TEST(IceServer, StunKeepsTheTextUnchecked) {
  // Even an empty text yields a server with one URL.
  auto empty = IceServer::stun("");
  ASSERT_EQ(empty.urls.size(), 1u);
  EXPECT_EQ(empty.urls[0], "");
  EXPECT_FALSE(empty.username);
  EXPECT_EQ(IceServer::stun("stun:127.0.0.1:3478").urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
}

}  // namespace
}  // namespace velarin
