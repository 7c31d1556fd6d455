/*
 * Carries commands from the page to a handler and events from the core to the views. A message
 * enters at on_message, is checked and parsed, and goes to the handler with a PendingReply that
 * takes the answer back. In the other direction emit builds a script and moves to the main thread,
 * where deliver runs it in each view or queues it. An entry in held_, even an empty one, marks a
 * view as between pages: load start and process end open it, and a finished load empties and
 * removes it.
 */
#include "shell/bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "lib/logging.h"
#include "shell/bridge_script.h"
#include "shell/main_thread.h"
#include "shell/page_scheme.h"

namespace velarin::app::shell {

namespace {

const Logger& app_log() {
  static const Logger log{kAppTarget};
  return log;
}

}  // namespace

namespace {
// One flag for the whole process: once set it is not cleared, and it applies to every reply.
bool g_page_gone = false;  // GTK thread only
}  // namespace

void PendingReply::page_gone() {
  g_page_gone = true;
}

// Takes a reference of its own, because the reply may be settled long after the signal handler
// that delivered it has returned.
PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* page_context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(ref_object(page_context)) {}

// Leaves the source with a null reply, so its destructor does nothing and only the new owner can
// answer.
PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::move(other.context_)) {}

PendingReply::~PendingReply() {
  if (!reply_) return;
  if (g_page_gone) {
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    return;
  }
  reject("The command ended without a result");
}

// A settled reply is null, so a second resolve or reject has no effect. After page_gone the call
// returns with the reference still held, and the destructor releases it.
void PendingReply::resolve(const std::string& result_json) {
  if (!reply_ || g_page_gone) return;
  // Sent as text and parsed by the bridge script, so any JSON arrives whole.
  GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), result_json.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

void PendingReply::reject(const std::string& text) {
  if (!reply_ || g_page_gone) return;
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

Bridge::Bridge(std::string collaborators_url, InvocationHandler handler, std::string endpoint_problem)
    : collaborators_url_(std::move(collaborators_url)),
      endpoint_problem_(std::move(endpoint_problem)),
      handler_(std::move(handler)) {}

// The views may already be destroyed with their window; only the references go.
Bridge::~Bridge() = default;

// Attach before the page's document starts: the script is injected at that moment, into the top
// frame only, and it gives up if the message handler is not registered by then.
void Bridge::attach(WebKitWebView* view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string script = bridge_script(collaborators_url_, endpoint_problem_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
  // The part after the colons is the signal's detail, which limits the callback to messages posted
  // to this handler name.
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), this);
  // This view's load-started signal has already passed, so its entry is opened here and events
  // wait for the page to finish.
  if (webkit_web_view_is_loading(view)) held_[view];
  views_.push_back(ref_object(view));
}

// Disconnects everything that carries `this` as its data, so no signal of this view can call into
// the bridge afterwards. A view that was not attached is ignored.
void Bridge::detach(WebKitWebView* view) {
  auto it = std::find_if(views_.begin(), views_.end(), [&](const auto& v) { return v.get() == view; });
  if (it == views_.end()) return;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_signal_handlers_disconnect_by_data(manager, this);
  g_signal_handlers_disconnect_by_data(view, this);
  webkit_user_content_manager_unregister_script_message_handler(manager, kMessageHandler);
  held_.erase(view);
  // Comes last because it drops the bridge's reference to the view, which the calls above still
  // use.
  views_.erase(it);
}

WebKitWebView* Bridge::view_of(WebKitUserContentManager* manager) const {
  for (const auto& view : views_)
    if (webkit_web_view_get_user_content_manager(view.get()) == manager) return view.get();
  return nullptr;
}

gboolean Bridge::on_message(WebKitUserContentManager* manager, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  // Wrapped before any check, so a path that leaves without settling the reply still rejects it
  // through the destructor.
  PendingReply pending(reply, jsc_value_get_context(message));
  // Only the application's own page speaks to the core.
  WebKitWebView* view = self->view_of(manager);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !is_page_uri(uri)) {
    app_log().warn("Refused a command from a page that is not the application's");
    pending.reject("Refused: not the application's page");
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    pending.reject("Invalid command message: expected text");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(message));
  // The final false turns exceptions off: bad JSON comes back as a discarded value and nothing is
  // thrown through WebKit's C code.
  auto parsed = nlohmann::json::parse(text.get(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    pending.reject("Invalid command message: unreadable JSON");
    return TRUE;
  }
  auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string()) {
    pending.reject("Invalid command message: no command name");
    return TRUE;
  }
  auto args = parsed.find("args");
  // A message without args is handled like one whose args are null.
  std::string args_json = args == parsed.end() ? "null" : args->dump();
  // The handler owns the reply from here on and may settle it now or later.
  self->handler_(command->get<std::string>(), std::move(args_json), std::move(pending));
  return TRUE;
}

// Between pages a script would reach the old one, or none: it waits for the new page.
void Bridge::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // The lookup creates an empty entry or keeps the existing one, so scripts already waiting
    // survive a second load start.
    self->held_[view];
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto held = self->held_.find(view);
  if (held == self->held_.end()) return;
  // The scripts are moved out and the entry erased before delivery; with the entry still there,
  // deliver would only queue them again. They run in the order they were emitted.
  std::vector<std::string> scripts = std::move(held->second);
  self->held_.erase(held);
  for (const auto& script : scripts) self->deliver(view, script);
}

// The view is about to load the page again (the window reloads it); nothing reaches the dead one.
void Bridge::on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<Bridge*>(data)->held_[view];
}

void Bridge::deliver(WebKitWebView* view, const std::string& script) {
  if (auto held = held_.find(view); held != held_.end()) {
    held->second.push_back(script);
    return;
  }
  // The length -1 means the script is null-terminated. No callback is given, so a failure inside
  // the page is not reported back.
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

Status Bridge::emit(std::string_view event, const std::string& payload_json) {
  std::string script = event_delivery(event, payload_json);
  // The closure holds only a weak pointer, since the bridge may be gone by the time the main
  // thread runs it; the event is then dropped. The success returned below therefore means handed
  // over, not delivered.
  run_on_main([weak = weak_from_this(), script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& view : self->views_) self->deliver(view.get(), script);
  });
  return {};
}

}  // namespace velarin::app::shell
