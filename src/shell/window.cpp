/*
 * Builds the program's window around a web view and serves its page from memory under our own
 * scheme. Creation connects the policy, permission and download handlers and the bridge first and
 * starts the load last, so even the first navigation passes through them. WebKit then asks
 * serve_page for each file of the page, which looks it up in a heap copy of the embedded table.
 * Closing only hides the window, so show_window can bring the same one back with its page still
 * loaded.
 */
#include "shell/window.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/builtin.h"

namespace shell {

namespace {

// Serves a page file from the embedded table, decompressed on request.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    // The table allocated in create_main_window, handed back by WebKit with each request.
    auto* table = static_cast<embedded::Table*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path ? path : "/";
    if (key == "/") key = std::string(builtin::MAIN_WINDOW.page);

    // The scheme handler sees each URI of the scheme, whatever its host, so the host is checked
    // here: a known path under another host still ends as not found.
    const embedded::File* file = is_our_page(uri) ? embedded::find(*table, key) : nullptr;
    if (!file) {
        // Each way out has to finish the request, or the load would stay pending. WebKit does not
        // take over the error, so it is freed here.
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page file %s", key.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto bytes = embedded::decode(*file);
    if (!bytes) {
        std::fprintf(stderr, "%s\n", bytes.error().c_str());
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = bytes->size();
    // The stream is read after this function has returned and `bytes` is gone, so it gets its own
    // copy, which g_free releases along with the stream.
    gpointer copy = g_memdup2(bytes->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string type(embedded::content_type(key));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Headers given here replace the response's own, so the type is repeated among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(builtin::CONTENT_SECURITY_POLICY).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds its own reference to the stream and the request one to the response, so
    // both local references are dropped.
    g_object_unref(response);
    g_object_unref(stream);
}

// Only our own page loads in the window: links elsewhere, new windows and downloads are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* req = webkit_navigation_action_get_request(action);
            // The window's own first load passes here too, so is_our_page must accept
            // builtin::PAGE_URL or the window stays empty. TRUE tells WebKit that the decision is
            // made and its default handling must not run.
            if (is_our_page(webkit_uri_request_get_uri(req))) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // A type WebKit cannot display is dropped here instead of being turned into a
            // download.
            if (webkit_response_policy_decision_is_mime_type_supported(resp))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
}

// Returning null gives WebKit no view to open, so a window.open that gets this far also comes to
// nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// No browser menu (Back, Reload, Save Image As, ...): the page is the whole interface.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

// The page never saves files: every download is cancelled before it writes anything.
gboolean on_decide_destination(WebKitDownload*, gchar*, gpointer) { return TRUE; }
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Connected before the cancel, so that a destination request arriving anyway is answered by
    // our handler and not by WebKit's default one.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    webkit_download_cancel(download);
}

// Whatever the page asks for, such as location, camera or notifications, is denied without a
// prompt; TRUE keeps WebKit's default handler out.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// Closing hides: the program keeps running in the background.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    // TRUE stops GTK from destroying the window, whose pointer is still used to show it again.
    return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
    app::on_focus_gained();
    // FALSE lets GTK go on with its own focus handling, which passes the focus to the web view.
    return FALSE;
}

// Ctrl+Q ends the whole process, unlike closing the window. Nothing is returned because
// exit_process does not come back.
gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
    app::exit_process(0);
}

// The default window icon from the embedded 32x32 PNG; none when it cannot be decoded.
void set_default_icon() {
    const embedded::File* file = embedded::find(embedded::icon_files(), "/32x32.png");
    if (!file) return;
    auto png = embedded::decode(*file);
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
        // A loader must be closed before its last reference goes, also after a failed write, or
        // GdkPixbuf warns.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

}  // namespace

MainWindow create_main_window(embedded::Table page, Dispatcher dispatch, bool console_to_stdout) {
    const auto& s = builtin::MAIN_WINDOW;
    const std::string scheme(builtin::PAGE_SCHEME);

    // The page stores nothing, so the web view keeps no data on disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // The table is copied to the heap because `page` ends with this call while requests keep
    // coming; with no destroy notify, the copy stays for the life of the process.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page,
                                           new embedded::Table(page), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string csp(builtin::CONTENT_SECURITY_POLICY);
    // These properties can only be set at construction, hence g_object_new. The policy given here
    // covers whatever the view loads, in addition to the header serve_page sends.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content,
                                              "default-content-security-policy", csp.c_str(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);  // diagnostics copy
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    install_bridge(view, std::move(dispatch));

    set_default_icon();
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(s.title).c_str());
    gtk_window_set_default_size(window, s.width, s.height);
    GdkGeometry hints{};
    hints.min_width = s.min_width;
    hints.min_height = s.min_height;
    // Only the minimum size is read from `hints`, as the mask names nothing else; its zeroed
    // fields set no limits.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (s.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Showing a GTK window does not show its children, so the view is made visible now and appears
    // as soon as the window does.
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(on_quit_key), nullptr, nullptr));
    gtk_window_add_accel_group(window, accels);

    // Last of the set-up, since the bridge script must be in the content manager before the page
    // loads. The page loads even while the window stays hidden.
    webkit_web_view_load_uri(view, std::string(builtin::PAGE_URL).c_str());
    if (s.visible_when_created) gtk_widget_show(GTK_WIDGET(window));
    return {window, view};
}

// Each call covers a different state: hidden by on_delete, minimized, or covered by other windows.
// On a window already in front they change nothing.
void show_window(const MainWindow& w) {
    gtk_widget_show(GTK_WIDGET(w.window));
    gtk_window_deiconify(w.window);
    gtk_window_present(w.window);
}

}  // namespace shell
