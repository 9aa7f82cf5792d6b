// The floor for start-up figures: one GTK window with one web view showing the program's own
// embedded page under the same scheme, and nothing else (no core, no bridge, no tray).
//
//   startup-floor [--hidden]     --hidden loads the page in a window that is never shown
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/builtin.h"
#include "app/embedded.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path && std::string(path) != "/" ? path : std::string(builtin::MAIN_WINDOW.page);
    const embedded::File* file = embedded::find(embedded::ui_files(), key);
    auto bytes = file ? embedded::decode(*file) : util::Result<std::string>(util::err(std::string("not found")));
    if (!bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = bytes->size();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(bytes->data(), size),
                                                               static_cast<gssize>(size), g_free);
    const std::string type(embedded::content_type(key));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.c_str());
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    const bool hidden = argc > 1 && std::string(argv[1]) == "--hidden";
    gtk_init(&argc, &argv);
    const std::string scheme(builtin::PAGE_SCHEME);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), scheme.c_str(), serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(builtin::MAIN_WINDOW.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), builtin::MAIN_WINDOW.width, builtin::MAIN_WINDOW.height);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const std::string uri = scheme + "://" + std::string(builtin::PAGE_HOST) + "/";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    if (hidden) gtk_widget_show(view);
    else gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
