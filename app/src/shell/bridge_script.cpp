/*
 * Produces the JavaScript that the bridge runs in a page: a setup script and, for each event, one
 * delivery statement. The setup script is a template whose percent-sign marks are filled in on
 * each call. Both take the entry's name from kEventEntry, so the function that the setup defines
 * is the one the deliveries call.
 */
#include "shell/bridge_script.h"

#include <nlohmann/json.hpp>

namespace velarin::app::shell {

namespace {

// JSON text is a valid JavaScript literal for any string.
std::string js_string(std::string_view text) {
  // The result includes its quotes. Invalid UTF-8 is replaced, where a plain dump() would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Does nothing if `velarin` already exists or the message handler is missing. A kept event holds
// only its latest payload and is handed over through setTimeout, after listen has returned. The
// entry collects its listeners before calling them, so one that unsubscribes during delivery does
// not disturb the round, and one that throws does not stop the others.
constexpr const char* kScript = R"JS((() => {
  'use strict';
  if (window.velarin || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.%HANDLER%) return;
  const post = window.webkit.messageHandlers.%HANDLER%.postMessage.bind(window.webkit.messageHandlers.%HANDLER%);
  const listeners = new Map();
  // The end of a session, told while nobody listens (a page just reloaded), waits for the first listener.
  const keptUntilHeard = new Set(['session_ended']);
  const kept = new Map();
  let nextId = 1;
  const textOf = (e) => (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  const velarin = Object.freeze({
    collaboratorsUrl: %URL%,
    endpointProblem: %PROBLEM%,
    invoke(name, args) {
      let message;
      try {
        message = JSON.stringify({ command: String(name), args: args === undefined ? null : args });
      } catch (e) {
        return Promise.reject('Invalid arguments for ' + String(name) + ': ' + textOf(e));
      }
      return post(message).then((reply) => JSON.parse(reply), (e) => { throw textOf(e); });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen needs a function');
      const id = nextId++;
      const name = String(event);
      listeners.set(id, { event: name, handler });
      if (kept.has(name)) {
        const payload = kept.get(name);
        kept.delete(name);
        setTimeout(() => {
          try { handler({ event: name, payload }); } catch (e) { console.error(e); }
        }, 0);
      }
      return Promise.resolve(() => { listeners.delete(id); });
    },
  });
  Object.defineProperty(window, 'velarin', { value: velarin, enumerable: true });
  Object.defineProperty(window, '%ENTRY%', {
    value: (event, payload) => {
      const heard = [...listeners.values()].filter(({ event: name }) => name === event);
      if (heard.length === 0 && keptUntilHeard.has(event)) kept.set(event, payload);
      for (const { handler } of heard) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";

// Continues after the inserted text, so a replacement that contains `from` is not expanded again.
// `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string bridge_script(std::string_view collaborators_url, std::string_view endpoint_problem) {
  std::string script = kScript;
  replace_all(script, "%HANDLER%", kMessageHandler);
  replace_all(script, "%ENTRY%", kEventEntry);
  replace_all(script, "%URL%", js_string(collaborators_url));
  // The bare word gives the page a real null, while a problem text becomes a quoted string.
  replace_all(script, "%PROBLEM%", endpoint_problem.empty() ? "null" : js_string(endpoint_problem));
  return script;
}

// The payload is inserted as it stands, so it must be valid JSON, while the event name is quoted
// here: window.__velarinEvent(\"server_reconnecting\", {\"seconds_left\":5});
std::string event_delivery(std::string_view event, std::string_view payload_json) {
  return std::string("window.") + kEventEntry + "(" + js_string(event) + ", " + std::string(payload_json) +
         ");";
}

}  // namespace velarin::app::shell
