/*
 * Connects WebKit's automation signals to an existing view. Each session that starts is given the
 * application's name and version, and its request for a web view is answered with that same view.
 * The view is passed along as a plain pointer without a reference, so it has to outlive the
 * handlers.
 */
#include "shell/automation.h"

#include <glib-unix.h>

#include <csignal>

#include "shell/app_config.h"

namespace velarin::app::shell {

void allow_automation(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer v) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, kProductName);
                     // These numbers repeat kVersion, \"1.0.0\", and have to change together with
                     // it.
                     webkit_application_info_set_version(info, 1, 0, 0);
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(
                         session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
                           return WEBKIT_WEB_VIEW(view);
                         }),
                         v);
                   }),
                   view);
  // GLib calls this from the main loop and not inside the signal handler itself, so calling WebKit
  // is allowed here.
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer v) -> gboolean {
        webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(v));
        // Keeps the source installed, so later signals work as well.
        return G_SOURCE_CONTINUE;
      },
      view);
}

}  // namespace velarin::app::shell
