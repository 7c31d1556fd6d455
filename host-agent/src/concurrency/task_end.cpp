/*
 * Rethrows the stored exception to reach its message, logging without one for types outside
 * std::exception; a null error logs nothing.
 */
#include "concurrency/task_end.h"

namespace velarin::host {

void log_task_end(const EventSource& log, std::string_view task, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log.error("{} ended with an error: {}", task, e.what());
  } catch (...) {
    log.error("{} ended with an error", task);
  }
}

}  // namespace velarin::host
