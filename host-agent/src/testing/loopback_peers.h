#pragma once
// What tests and benchmarks with real peer connections share: an ICE list that stays on loopback,
// and the host's candidates in the candidate-init form an answering peer takes.

#include <nlohmann/json.hpp>

#include <string>

#include "network/peer_event.h"
#include "velarin/shared/ice.h"

namespace velarin::host::testing {

inline IceConfig loopback_ice() {
  return IceConfig{{IceServer::stun("stun:127.0.0.1:3478")}};
}

inline std::string to_candidate_init(const IceCandidateData& c) {
  nlohmann::json j = {{"candidate", c.candidate}};
  j["sdpMid"] = c.sdp_mid ? nlohmann::json(*c.sdp_mid) : nlohmann::json(nullptr);
  j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::json(*c.sdp_mline_index) : nlohmann::json(nullptr);
  return j.dump();
}

}  // namespace velarin::host::testing
