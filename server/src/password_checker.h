#pragma once
// Session password checks cost a deliberate amount of CPU (PBKDF2), so they run away from the thread
// that serves every connection.

#include <functional>
#include <string>

namespace velarin::signal {

class PasswordChecker {
 public:
  virtual ~PasswordChecker() = default;
  // Calls done(matches) later on the registry's thread, never from inside check().
  virtual void check(std::string password, std::string encoded_hash, std::function<void(bool)> done) = 0;
};

}  // namespace velarin::signal
