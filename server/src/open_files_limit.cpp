/*
 * Raises the process's soft limit on open files to the allowed connections plus a reserve, and
 * returns a warning if that falls short.
 */
#include "open_files_limit.h"

#include <sys/resource.h>

#include <fmt/format.h>

namespace velarin::signal {

std::string fit_open_files_limit(std::size_t max_connections) {
  // Room for the listener, the log, the page's files being sent and the password threads.
  const rlim_t wanted = static_cast<rlim_t>(max_connections) + 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "Cannot read the open files limit";
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // For 10000 connections 10064 is wanted: a hard limit of 4096 gives 4096 and the warning
    // below.
    limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted) ? wanted : limit.rlim_max;
    // After a refusal the real limit is read back, so the check below does not judge the wished
    // one.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    return fmt::format("Open files limit is {}: fewer than --max-connections {} connections can be served",
                       limit.rlim_cur, max_connections);
  }
  return {};
}

}  // namespace velarin::signal
