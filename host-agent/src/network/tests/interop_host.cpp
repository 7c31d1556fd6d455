// The host side of the browser interop check: offers a "frames" channel, trickles candidates and
// sends numbered binary messages once the channel opens. Speaks JSON lines: it writes
// {"type":"offer"|"candidate"|"sent"|"closed"|"error",...} to stdout and reads
// {"type":"answer"|"candidate"|"done",...} from stdin. Everything is bounded by kDeadline.
#include "network/peer_connection.h"

#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velarin::host::PacketBuffer;
using velarin::host::PeerConnection;

constexpr auto kDeadline = 40s;
// The page checks the same sizes and fill pattern.
constexpr std::size_t kSizes[] = {0, 1, 8229, 8229, 13, 65536, 8229};
// 210 is 30 full turns through the seven entries of kSizes, so each entry is used equally often.
constexpr int kMessages = 210;

void emit(const nlohmann::json& message) {
  std::cout << message.dump() << std::endl;  // one line each, flushed for the reader
}

// Returns the exit status along with writing the error line, so main() can end with a single
// `return fail(...)`.
int fail(const std::string& text) {
  emit({{"type", "error"}, {"message", text}});
  return 1;
}

// Size and contents follow from k alone, so the receiver can rebuild them. For k = 9 the size is
// kSizes[9 % 7] = 8229 and the bytes start 9, 40, 71, wrapping at 256. Messages 0, 7, 14 and so on
// are empty.
PacketBuffer message(int k) {
  auto packet = PacketBuffer::allocate(kSizes[k % std::size(kSizes)]);
  auto out = packet.writable();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(k + i * 31);
  return packet;
}

// Reads whole lines from stdin without blocking past `wait`.
class LineReader {
 public:
  // Hands out lines already buffered before it polls, since one read may bring several. It reads
  // at most once per call; an unfinished line stays in buffer_ until a later call completes it.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    if (auto line = take()) return line;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // A timeout and a failed poll both count as "no line yet"; the caller tells the end of input
    // apart through eof().
    if (eof_ || ::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char chunk[65536];
    const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return take();
  }
  // Text after the last newline is not a line: it is never returned and does not delay eof().
  bool eof() const { return eof_ && buffer_.find('\n') == std::string::npos; }

 private:
  std::optional<std::string> take() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace

int main() {
  auto factory = velarin::host::PeerFactory::create({.allow_loopback = true});
  if (!factory) return fail(factory.message());
  auto host = PeerConnection::with_ice_config(
      velarin::IceConfig{{velarin::IceServer::stun("stun:127.0.0.1:3478")}}, *factory);
  if (!host) return fail(host.message());
  auto& pc = **host;
  // The channel has to exist before create_offer(), or the offer would have no section describing
  // it.
  if (auto created = pc.create_data_channel(); !created) return fail(created.message());
  auto offer = pc.create_offer();
  if (!offer) return fail(offer.message());
  emit({{"type", "offer"}, {"sdp", *offer}});

  LineReader reader;
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& c : pc.drain_ice_candidates()) {
      nlohmann::json init = {{"candidate", c.candidate}};
      init["sdpMid"] = c.sdp_mid ? nlohmann::json(*c.sdp_mid) : nlohmann::json(nullptr);
      init["sdpMLineIndex"] =
          c.sdp_mline_index ? nlohmann::json(*c.sdp_mline_index) : nlohmann::json(nullptr);
      emit({{"type", "candidate"}, {"candidate", init}});
    }
    if (!sent && pc.is_data_channel_ready()) {
      for (int k = 0; k < kMessages; ++k) {
        // Holds back while more than 1 MiB is queued, for at most 2000 sleeps of 1 ms per message;
        // after that the send is tried anyway.
        for (int i = 0; i < 2000 && pc.buffered_amount() > (1u << 20); ++i) std::this_thread::sleep_for(1ms);
        if (auto status = pc.send_data(message(k)); !status)
          return fail("send " + std::to_string(k) + ": " + status.message());
      }
      sent = true;
      emit({{"type", "sent"}, {"count", kMessages}});
    }
    // This short wait also paces the loop: new candidates and the channel's opening are noticed
    // about every 10 ms while stdin is silent.
    auto line = reader.next(10ms);
    if (!line) {
      if (reader.eof()) return fail("input ended early");
      continue;
    }
    // With exceptions off, bad JSON gives a discarded value that is not an object, so type stays
    // empty and the last branch reports the line.
    const auto in = nlohmann::json::parse(*line, nullptr, false);
    const auto type = in.is_object() ? in.value("type", std::string()) : std::string();
    if (type == "answer") {
      if (auto applied = pc.set_remote_answer(in.value("sdp", std::string())); !applied)
        return fail(applied.message());
    } else if (type == "candidate") {
      // add_ice_candidate() takes JSON text, so the nested object is serialized again.
      if (auto added = pc.add_ice_candidate(in["candidate"].dump()); !added) return fail(added.message());
    } else if (type == "done") {
      if (auto closed = pc.close(); !closed) return fail(closed.message());
      emit({{"type", "closed"}});
      return 0;
    } else {
      return fail("unexpected input: " + *line);
    }
  }
  return fail("timed out");
}
