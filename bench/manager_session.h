#pragma once
// What the benchmarks that drive a StreamingManager share: a runtime for its awaitables, and
// connecting an in-process collaborator to it over loopback (testing/collaborator_handshake.h).

#include "streaming/manager.h"
#include "testing/collaborator_handshake.h"
#include "testing/runtime.h"

namespace velarin::bench {

// The session's runtime: `threads` threads running one io_context.
using Runtime = host::testing::Runtime;

}  // namespace velarin::bench
