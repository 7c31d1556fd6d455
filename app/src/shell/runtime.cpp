#include "shell/runtime.h"

#include <cstdio>
#include <exception>

namespace velarin::app::shell {

AsyncRuntime::AsyncRuntime(unsigned threads) : work_(io_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A task that throws is reported and the thread goes on serving the others.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "velarin-host: a task failed: %s\n", e.what());
        }
      }
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

void AsyncRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace velarin::app::shell
