#pragma once
// The page's script bridge: a global object with invoke(command, args) and listen(event,
// handler), carried over a WebKit script message handler with replies.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/app.h"

namespace shell {

using Dispatcher = std::function<bool(app::Call&)>;

// Adds the bridge script and its message handler to the view's content manager; calls reach
// `dispatch`. Call before the view loads the page. Only the main frame of the view, while it
// shows our own page, can call: a call from any other frame, or after the view left the page,
// gets no answer.
void install_bridge(WebKitWebView* view, Dispatcher dispatch);

// Whether a URI is one of our own page's (cindral-app://main/...).
bool is_our_page(const char* uri);

// Delivers an event to the page's listeners, payload as data (never as script text). Main thread.
void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_json);

}  // namespace shell
