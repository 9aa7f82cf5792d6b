#pragma once
// The page's script bridge: a global object with invoke(command, args) and listen(event,
// handler), carried over a WebKit script message handler with replies.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/app.h"

namespace shell {

using Dispatcher = std::function<bool(app::Call&)>;

// Adds the bridge script and its message handler to `manager`; calls reach `dispatch`.
void install_bridge(WebKitUserContentManager* manager, Dispatcher dispatch);

// Delivers an event to the page's listeners, payload as data (never as script text). Main thread.
void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_json);

}  // namespace shell
