#pragma once
// The completion handler's side of the streaming tasks: a task that ends with an exception says so in
// the log rather than taking its thread down.

#include <exception>
#include <string_view>

namespace velarin::host {

void log_task_end(std::string_view task, std::exception_ptr error);

}  // namespace velarin::host
