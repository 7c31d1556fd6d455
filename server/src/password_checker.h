#pragma once
// Session password checks cost a deliberate amount of CPU (PBKDF2), so they run away from the thread
// that serves every connection, and only so many may wait: a flood of joins is refused, not queued.

#include <functional>
#include <string>

namespace velarin::signal {

class PasswordChecker {
 public:
  virtual ~PasswordChecker() = default;
  // Calls done(matches) later on the registry's thread, never from inside check(). False, and done is
  // never called, when too many checks are already running or waiting.
  virtual bool check(std::string password, std::string encoded_hash, std::function<void(bool)> done) = 0;
};

}  // namespace velarin::signal
