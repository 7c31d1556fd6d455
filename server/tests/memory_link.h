#pragma once
// A participant's connection held in memory, for driving the registry frame by frame in tests.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "participant_link.h"
#include "velarin/shared/messages.h"

namespace velarin::signal::testing {

class MemoryLink : public ParticipantLink {
 public:
  explicit MemoryLink(std::string address = "192.0.2.9") : address_(std::move(address)) {}
  void deliver(std::shared_ptr<const std::string> text) override {
    if (!closed_) frames_.push_back(*text);
  }
  void close_after_flush(std::string reason) override {
    if (closed_) return;
    closed_ = true;
    close_reason_ = std::move(reason);
  }
  const std::string& remote_address() const override { return address_; }

  // Everything delivered since the last call, read back as messages.
  std::vector<ServerMessage> take() {
    std::vector<ServerMessage> out;
    for (const auto& text : frames_) {
      auto message = parse_server_message(text);
      EXPECT_TRUE(message) << text;
      if (message) out.push_back(std::move(*message));
    }
    frames_.clear();
    return out;
  }
  bool closed() const { return closed_; }
  const std::string& close_reason() const { return close_reason_; }

 private:
  std::string address_;
  std::vector<std::string> frames_;
  bool closed_ = false;
  std::string close_reason_;
};

}  // namespace velarin::signal::testing
