// The address collaborators are shown, derived from the built-in signaling endpoint.

#include <gtest/gtest.h>

#include "shell/app_config.h"

namespace velarin::app::shell {
namespace {

TEST(CollaboratorsAddress, FollowsTheSignalingEndpoint) {
  struct Case {
    const char* endpoint;
    const char* address;  // or the start of the error
  };
  const Case cases[] = {
      {"wss://signal.velarin.app/ws", "https://signal.velarin.app/"},
      {"wss://localhost:8443/ws", "https://localhost:8443/"},
      {"wss://127.0.0.1:443/ws", "https://127.0.0.1/"},
      {"wss://[::1]:9000/ws", "https://[::1]:9000/"},
      {"ws://insecure.example/ws", "error"},
  };
  for (const auto& c : cases) {
    auto address = collaborators_address(c.endpoint);
    if (std::string(c.address) == "error") {
      EXPECT_FALSE(address.ok()) << c.endpoint;
    } else {
      ASSERT_TRUE(address.ok()) << c.endpoint << ": " << address.message();
      EXPECT_EQ(*address, c.address);
    }
  }
}

}  // namespace
}  // namespace velarin::app::shell
