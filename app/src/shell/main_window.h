#pragma once
// The application's one window, "main": 400 x 500, not resizable, centred, showing the embedded page.
// The view refuses every navigation away from the page and every new window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace velarin::app::shell {

struct MainWindow {
  GtkWidget* window;    // owned by GTK's toplevel list until destroyed
  WebKitWebView* view;  // a child of window
};

struct MainWindowOptions {
  WebKitWebContext* context = nullptr;
  bool controlled_by_automation = false;
  std::function<void()> on_close_request;  // the window's close request; the close goes on
  std::function<void()> on_destroyed;
  std::function<void()> on_page_process_ended;  // after the page was reloaded in a new process
};

MainWindow create_main_window(const MainWindowOptions& options);

}  // namespace velarin::app::shell
