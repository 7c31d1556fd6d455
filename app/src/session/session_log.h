#pragma once
// The host session's logger, shared by the loop and its helpers.

#include "lib/logging.h"

namespace velarin::app::session {

inline const Logger& host_log() {
  static const Logger log{kHostTarget};
  return log;
}

}  // namespace velarin::app::session
