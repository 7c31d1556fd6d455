#include "shell/main_thread.h"

#include <glib.h>

#include <exception>
#include <memory>

namespace velarin::app::shell {

void run_on_main(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));  // owned by GLib until the destroy notify
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception&) {
          // Nothing handed to the GTK thread may end it.
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velarin::app::shell
