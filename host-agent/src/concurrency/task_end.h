#pragma once
// The completion handler's side of a spawned task: a task that ends with an exception says so in
// its module's log rather than taking its thread down.

#include <exception>
#include <string_view>

#include "events/events.h"

namespace velarin::host {

void log_task_end(const EventSource& log, std::string_view task, std::exception_ptr error);

}  // namespace velarin::host
