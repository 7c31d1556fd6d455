#pragma once
// Carries the page's command invocations to the core and the core's events to every page. Lives on
// the GTK thread; emit may be called from any thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/ui_events.h"
#include "shell/glib_ptr.h"
#include "velarin/shared/result.h"

namespace velarin::app::shell {

// The page's pending promise. Settle it once, on the GTK thread; one dropped unsettled is rejected so
// the page never waits forever.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* page_context);
  PendingReply(PendingReply&&) noexcept;
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply();

  void resolve(const std::string& result_json);
  void reject(const std::string& text);

  // Once the window is gone, replies still pending are let go without answering a page that no
  // longer exists (GTK thread only).
  static void page_gone();

 private:
  WebKitScriptMessageReply* reply_;  // owned reference
  GObjectPtr<JSCContext> context_;
};

// Receives one invocation: the command's name, its arguments as JSON text, and the reply to settle.
using InvocationHandler = std::function<void(std::string name, std::string args_json, PendingReply reply)>;

class Bridge final : public session::UiEventSink, public std::enable_shared_from_this<Bridge> {
 public:
  // A non-empty `endpoint_problem` is why no session can start (see endpoint_setting.h).
  Bridge(std::string collaborators_url, InvocationHandler handler, std::string endpoint_problem = {});
  ~Bridge() override;

  // Installs the bridge script and the message handler on the view's content manager.
  void attach(WebKitWebView* view);
  void detach(WebKitWebView* view);

  // Broadcasts to every attached page. A view that is loading (or whose page's process ended and is
  // being reloaded) gets the event once its new page has loaded.
  Status emit(std::string_view event, const std::string& payload_json) override;

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
  WebKitWebView* view_of(WebKitUserContentManager* manager) const;
  void deliver(WebKitWebView* view, const std::string& script);

  std::string collaborators_url_;
  std::string endpoint_problem_;
  InvocationHandler handler_;
  std::vector<GObjectPtr<WebKitWebView>> views_;             // GTK thread only
  std::map<WebKitWebView*, std::vector<std::string>> held_;  // GTK thread only: views between pages
};

}  // namespace velarin::app::shell
