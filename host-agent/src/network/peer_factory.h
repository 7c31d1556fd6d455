#pragma once
// The WebRTC stack's connection factory with its threads (network, which also signals, and worker).
// One factory carries the ICE, DTLS and SCTP work of all its connections on its network thread;
// share one per process (shared_default) or one per streaming manager.

#include "velarin/shared/result.h"

#include <memory>

namespace velarin::host {

struct PeerFactoryOptions {
  // Tests only: gather host candidates on loopback (127.0.0.1), which the stack ignores by
  // default. The product leaves this off.
  bool allow_loopback = false;
};

class PeerFactory {
 public:
  static Result<std::shared_ptr<PeerFactory>> create(const PeerFactoryOptions& options = {});
  // The process-wide factory with default options; alive while anybody holds it, rebuilt on the
  // next call after the last holder let go.
  static Result<std::shared_ptr<PeerFactory>> shared_default();

  PeerFactory(const PeerFactory&) = delete;
  PeerFactory& operator=(const PeerFactory&) = delete;
  // Stops its threads; must not run on one of them (connections hold their factory, so
  // the last reference goes with the last connection, which its owner drops elsewhere).
  ~PeerFactory();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit PeerFactory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::host
