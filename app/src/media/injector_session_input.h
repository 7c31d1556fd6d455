#pragma once
// The session's input side: one InputInjector, used by one caller at a time.

#include <memory>
#include <mutex>

#include "input/input_injector.h"
#include "session/session_media.h"

namespace velarin::app::media {

class InjectorSessionInput final : public session::SessionInput {
 public:
  explicit InjectorSessionInput(velarin::host::InputInjector injector) : injector_(std::move(injector)) {}

  // Events are posted in the order the callers take the lock, which is their arrival order.
  Status inject(const ClientId& from, const InputEvent& event) override {
    std::lock_guard lock(mutex_);
    return injector_.inject(from, event);
  }
  Status inject_into(const ClientId& from, const InputEvent& event, std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    return injector_.inject(from, event, window);
  }
  Status release(const ClientId& from) override {
    std::lock_guard lock(mutex_);
    return injector_.release(from);
  }
  Status release_all() override {
    std::lock_guard lock(mutex_);
    return injector_.release_all();
  }

 private:
  std::mutex mutex_;
  velarin::host::InputInjector injector_;
};

}  // namespace velarin::app::media
