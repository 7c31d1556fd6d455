#include "proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velarin::faults {

std::optional<ProcStats> read_proc_stats(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  ProcStats stats;

  std::ifstream stat(dir / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 3 && field == "Z") return std::nullopt;  // ended, not yet reaped
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  stats.cpu_seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));

  std::ifstream status(dir / "status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) stats.rss_kib = std::stoull(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) stats.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++stats.open_files;
  if (ec) return std::nullopt;
  return stats;
}

}  // namespace velarin::faults
