#include "shell/bridge.h"

#include <atomic>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/builtin.h"
#include "app/call_args.h"
#include "util/uuid.h"
#include "shell/main_thread.h"

namespace shell {

namespace {

constexpr const char* HANDLER = "cindral";

// Runs before any script of the page, in its main frame only. Answers come back as text: "1" and
// the result's JSON, or "0" and the one sentence the promise is rejected with. Events arrive as
// arguments of a call, never as script text. Every call carries the key this process made for the
// bridge: the message channel is visible to every frame, the key only to this script, so a call
// posted by a subframe has no key and is never answered. The key is only ever joined into text,
// never handed to a function a page script could replace (toJSON, a getter).
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const key = KEY;
  const channel = window.webkit.messageHandlers.cindral;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const listeners = new Map();
  let nextId = 1;

  function invoke(command, args) {
    let message;
    try {
      const body = stringify({ command: String(command), args: args === undefined ? {} : args });
      if (typeof body !== "string" || body[0] !== "{") throw new Error("The command cannot be sent.");
      message = '{"key":"' + key + '",' + body.slice(1);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then((answer) => {
      if (typeof answer === "string" && answer[0] === "1") return JSON.parse(answer.slice(1));
      throw typeof answer === "string" ? answer.slice(1) : String(answer);
    }, (e) => { throw String(e && e.message ? e.message : e); });
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(id); });
  }

  function deliver(event, payloadJson) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of Array.from(set.values())) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, "cindral", {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: true });
  Object.defineProperty(window, "__cindralDeliver", {
    value: deliver, writable: false, configurable: false, enumerable: false });
})();)JS";

// The page's promise for one call; answered once, on the main thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        // A command that never answered still settles the page's promise.
        if (!answered_.exchange(true)) send("0The command ended without an answer.");
        auto* reply = reply_;
        auto* context = context_;
        post([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    void answer(std::string text) {
        if (answered_.exchange(true)) return;  // used exactly once
        send(std::move(text));
    }

private:
    void send(std::string text) {
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        post([reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

struct BridgeState {
    Dispatcher dispatch;
    WebKitWebView* view;
    std::string key;
};

// 256 random bits as hex text, from the kernel's random source.
std::string new_key() {
    std::string key;
    for (int i = 0; i < 2; ++i)
        for (char c : util::new_uuid_v4())
            if (c != '-') key.push_back(c);
    return key;
}

// Strings given to GLib and JavaScriptCore must be UTF-8; replace what is not.
std::string valid_utf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* state = static_cast<BridgeState*>(data);
    // Not from our page's main frame: no answer at all (WebKit settles the caller's promise with
    // undefined once the reply is dropped).
    if (!is_our_page(webkit_web_view_get_uri(state->view)) || !jsc_value_is_string(value)) return TRUE;
    gchar* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        // Our script's call that does not read (a lone surrogate in a string) still settles its
        // promise with a sentence; anything else stays unanswered.
        if (auto answer = app::unreadable_call_answer(text, state->key))
            std::make_shared<PendingReply>(reply, jsc_value_get_context(value))->answer("0" + valid_utf8(*answer));
        return TRUE;
    }
    if (!message.is_object() || !message.contains("key") || message["key"] != state->key) return TRUE;

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    app::Call call;
    try {
        if (!message.contains("command") || !message["command"].is_string())
            throw std::runtime_error("no command name");
        call.command = message["command"].get<std::string>();
        // Looked at in place: a copy or a print of arguments nested a hundred thousand levels
        // deep would exhaust this thread's stack.
        const nlohmann::json none = nlohmann::json::object();
        auto args = message.find("args");
        auto args_json = app::call_args_json(call.command, args == message.end() ? none : std::as_const(*args));
        if (!args_json) {
            pending->answer("0" + valid_utf8(args_json.error()));
            return TRUE;
        }
        call.args_json = std::move(*args_json);
    } catch (const std::exception&) {
        pending->answer("0" + std::string(app::MALFORMED_CALL));
        return TRUE;
    }
    call.resolve = [pending](std::string result_json) { pending->answer("1" + valid_utf8(result_json)); };
    call.reject = [pending](std::string sentence) { pending->answer("0" + valid_utf8(sentence)); };

    bool known = false;
    try {
        known = state->dispatch(call);
    } catch (const std::exception& e) {
        pending->answer("0" + valid_utf8(e.what()));
        return TRUE;
    }
    if (!known) pending->answer("0" + valid_utf8(app::command_not_found(call.command)));
    return TRUE;
}

}  // namespace

bool is_our_page(const char* uri) {
    const std::string prefix = std::string(builtin::PAGE_SCHEME) + "://" + std::string(builtin::PAGE_HOST) + "/";
    return uri && std::string_view(uri).starts_with(prefix);
}

void install_bridge(WebKitWebView* view, Dispatcher dispatch) {
    static_assert(builtin::BRIDGE_OBJECT == std::string_view("cindral"));
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    auto* state = new BridgeState{std::move(dispatch), view, new_key()};  // lives as long as the window
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::cindral", G_CALLBACK(on_message), state);
    std::string source = BRIDGE_SCRIPT;
    source.replace(source.find("KEY"), 3, "\"" + state->key + "\"");  // hex digits only
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(valid_utf8(event).c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(valid_utf8(payload_json).c_str()));
    webkit_web_view_call_async_javascript_function(view, "window.__cindralDeliver(event, payload);", -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

}  // namespace shell
