#pragma once
// WebDriver control of the application's own view, for one run that asks for it (--automation) in a
// build that allows it. The product never does.

#include <webkit2/webkit2.h>

namespace velarin::app::shell {

// Lets WebKit's automation sessions drive `view` (which must be controlled by automation). SIGUSR1 then
// ends the page's web process, as a crash would, so tests can see the application recover.
void allow_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace velarin::app::shell
