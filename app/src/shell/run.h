#pragma once
// The application: builds the shell (state, logging, commands, the context with its window and page)
// and runs the GTK loop on the calling thread until the application exits. Returns the exit status.
// The only argument honoured is --automation, and only by builds that allow WebDriver control.

namespace velarin::app::shell {

int run(int argc, char** argv);

}  // namespace velarin::app::shell
