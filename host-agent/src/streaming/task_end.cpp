/*
 * Rethrows a task's stored exception to learn its kind and logs one error with its text, or
 * without where it is no std::exception; a null pointer logs nothing.
 */
#include "streaming/task_end.h"

#include "streaming/streaming_log.h"

namespace velarin::host {

void log_task_end(std::string_view task, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    streaming_log.error("{} ended with an error: {}", task, e.what());
  } catch (...) {
    streaming_log.error("{} ended with an error", task);
  }
}

}  // namespace velarin::host
