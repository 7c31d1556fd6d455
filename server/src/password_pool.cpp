/*
 * Claims a slot in the shared count, hashes on the pool's threads, then posts the answer to the
 * asking loop, where the slot is freed before done runs.
 */
#include "password_pool.h"

#include <boost/asio/post.hpp>

#include "velarin/shared/password.h"

namespace velarin::signal {

bool PasswordPool::try_reserve() {
  // With a limit of 2, a third caller gets 2 back from fetch_add and undoes its own increment.
  if (pending_.fetch_add(1) < max_pending_) return true;
  --pending_;
  return false;
}

bool PoolPasswordChecker::check(std::string password, std::string encoded_hash,
                                std::function<void(bool)> done) {
  if (!pool_.try_reserve()) return false;
  boost::asio::post(pool_.pool_, [this, password = std::move(password),
                                  encoded_hash = std::move(encoded_hash), done = std::move(done)]() mutable {
    const bool ok = verify_session_password(password, encoded_hash);
    boost::asio::post(home_, [this, done = std::move(done), ok] {
      pool_.release();
      done(ok);
    });
  });
  return true;
}

}  // namespace velarin::signal
