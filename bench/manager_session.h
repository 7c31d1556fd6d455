#pragma once
// What the benchmarks that drive a StreamingManager share: a runtime for its awaitables, and
// connecting an in-process collaborator to it over loopback.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/answering_peer.h"
#include "streaming/manager.h"

namespace velarin::bench {

// The session's runtime: `threads` threads running one io_context.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Runtime(int thread_count) {
    for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(
        io, [&task]() -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(task); },
        boost::asio::use_future);
    return std::move(*f.get());
  }
};

inline std::string candidate_json(const host::IceCandidateData& c) {
  nlohmann::json j = {{"candidate", c.candidate}};
  j["sdpMid"] = c.sdp_mid ? nlohmann::json(*c.sdp_mid) : nlohmann::json(nullptr);
  j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::json(*c.sdp_mline_index) : nlohmann::json(nullptr);
  return j.dump();
}

// Adds the collaborator to the manager and negotiates until its channel is open (at most 10 s).
inline bool connect_collaborator(Runtime& runtime, host::StreamingManager& manager, const ClientId& id,
                                 host::AnsweringPeer& peer) {
  using namespace std::chrono_literals;
  if (!runtime.await(manager.add_peer(id))) return false;
  auto offer = runtime.await(manager.create_offer(id));
  if (!offer) return false;
  auto answer = peer.answer(*offer);
  if (!answer || !runtime.await(manager.set_remote_answer(id, *answer))) return false;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    for (const auto& c : runtime.await(manager.drain_ice_candidates(id)))
      (void)peer.add_ice_candidate(candidate_json(c));
    for (const auto& json : peer.drain_ice_candidates())
      (void)runtime.await(manager.add_ice_candidate(id, json));
    if (peer.wait_for_channel_open(10ms)) return true;
  }
  return peer.wait_for_channel_open(0ms);
}

}  // namespace velarin::bench
