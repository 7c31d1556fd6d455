#pragma once
// What /proc says about a running process: CPU time used so far, resident memory, threads and open
// files. Used to tell a spinning or leaking process from a quiet one.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace velarin::faults {

struct ProcStats {
  double cpu_seconds = 0;  // user + system, all threads
  std::uint64_t rss_kib = 0;
  int threads = 0;
  int open_files = 0;
};

// Nothing once the process is gone.
std::optional<ProcStats> read_proc_stats(pid_t pid);

}  // namespace velarin::faults
