#pragma once
// Credentials for the TURN relay beside the server, in the shared-secret scheme the relay checks
// itself: user name "<expiry unix seconds>:<id>", credential base64(HMAC-SHA1(secret, user name)).
// The relay needs no word from us per session; it only needs the same secret.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velarin/shared/ice.h"
#include "velarin/shared/result.h"

namespace velarin::signal {

// base64(HMAC-SHA1(secret, user_name)).
std::string relay_credential(std::string_view secret, std::string_view user_name);

class RelayCredentials {
 public:
  // The secret is the file's first line, without surrounding white space; an empty one is refused.
  static Result<RelayCredentials> load(std::vector<std::string> urls,
                                       const std::filesystem::path& secret_file);

  // One entry with every relay URL, good until `expiry` for participant `id`.
  IceServer issue(std::string_view id, std::chrono::system_clock::time_point expiry) const;

 private:
  RelayCredentials(std::vector<std::string> urls, std::string secret)
      : urls_(std::move(urls)), secret_(std::move(secret)) {}
  std::vector<std::string> urls_;
  std::string secret_;
};

}  // namespace velarin::signal
