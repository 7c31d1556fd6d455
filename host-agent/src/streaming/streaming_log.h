#pragma once

#include "events/events.h"

namespace velarin::host {

// The streaming module's event target.
inline constexpr EventSource streaming_log{"velarin_host::streaming"};

}  // namespace velarin::host
