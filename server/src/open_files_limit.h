#pragma once
// Every connection is a file descriptor, and many systems start processes with a soft limit of 1024:
// the server raises its own limit to fit the connections it allows, as far as the hard limit lets it.

#include <cstddef>
#include <string>

namespace velarin::signal {

// Empty when the limit fits (or was raised to fit); otherwise what the operator should know.
std::string fit_open_files_limit(std::size_t max_connections);

}  // namespace velarin::signal
