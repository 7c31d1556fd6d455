/*
 * Builds the fixed-size window around a WebKit view and ties their signals to the caller's
 * functions. Those functions are copied into one Callbacks object that the window owns and the
 * signal handlers receive as their data. On a normal close, delete-event reports the request and
 * lets GTK go on to destroy the window, which then reports its end. The view asks decide_policy
 * before it navigates, and if its web process dies it is sent back to the page.
 */
#include "shell/main_window.h"

#include <memory>

#include "lib/logging.h"
#include "shell/app_config.h"
#include "shell/page_scheme.h"

namespace velarin::app::shell {

namespace {

struct Callbacks {
  std::function<void()> on_close_request;
  std::function<void()> on_destroyed;
  std::function<void()> on_page_process_ended;
};

// Returning TRUE tells WebKit the decision has been made here, so each such path must first call
// use or ignore. FALSE leaves it to WebKit's default. The first load and the reload after a lost
// process pass through here as well, so kPageUri has to satisfy is_page_uri.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  static const Logger log{kAppTarget};
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log.warn("Refused to leave the application's page");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses of the page itself
  }
}

}  // namespace

// Call it on the GTK thread once GTK is initialised. It neither loads the page nor shows the
// window, which leaves the caller room to attach its bridge to the view first.
MainWindow create_main_window(const MainWindowOptions& options) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_widget_set_name(window, kWindowLabel);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  // Copies, so options need not outlive this call. The window's data slot deletes the object when
  // the window is finalised, which is after its destroy handlers have run.
  auto* callbacks =
      new Callbacks{options.on_close_request, options.on_destroyed, options.on_page_process_ended};
  g_object_set_data_full(G_OBJECT(window), "velarin-callbacks", callbacks,
                         [](gpointer data) { delete static_cast<Callbacks*>(data); });

  // Both properties can be set only during construction, hence g_object_new with properties
  // instead of a plain constructor followed by setters.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.context,
                                   "is-controlled-by-automation", options.controlled_by_automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // A small static control page gains nothing from the GPU, and a display without working GL
  // (a headless server, a broken driver) would otherwise show it blank.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
        static const Logger log{kAppTarget};
        log.error("Failed to load {}: {}", uri ? uri : "", error ? error->message : "");
        // FALSE lets WebKit carry on with its own error handling; this handler just logs.
        return FALSE;
      }),
      nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static const Logger log{kAppTarget};
                     log.error("The page's process ended ({}); reloading it", static_cast<int>(reason));
                     // The reload is requested before the callback, so whatever the owner then
                     // reports is meant for the new page.
                     webkit_web_view_load_uri(v, kPageUri);
                     auto* c = static_cast<Callbacks*>(data);
                     if (c->on_page_process_ended) c->on_page_process_ended();
                   }),
                   callbacks);
  // No reload, back or inspector from a right click.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // GTK sizes a non-resizable window from its content's request and not from the default size, so
  // this call is what holds it at kWindowWidth by kWindowHeight.
  gtk_widget_set_size_request(GTK_WIDGET(view), kWindowWidth, kWindowHeight);
  // The view starts with a floating reference, which the container takes over; nothing here has to
  // release it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The callback runs on the GTK thread and holds up the close until it returns, so it should
  // start long work elsewhere.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* c = static_cast<Callbacks*>(data);
                     if (c->on_close_request) c->on_close_request();
                     return FALSE;  // the close proceeds without waiting
                   }),
                   callbacks);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* c = static_cast<Callbacks*>(data);
                     if (c->on_destroyed) c->on_destroyed();
                   }),
                   callbacks);
  return MainWindow{window, view};
}

}  // namespace velarin::app::shell
