#pragma once
// Work that must run on the GTK thread, handed over from any thread.

#include <functional>

namespace velarin::app::shell {

// Runs `work` on the default main context: at once when called there, otherwise when the loop next
// turns. Never throws out of `work`.
void run_on_main(std::function<void()> work);

}  // namespace velarin::app::shell
