#pragma once
// The window "main": a GTK window holding the web view of the embedded page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/embedded.h"
#include "shell/bridge.h"

namespace embedded {
Table icon_files();  // icons/32x32.png, compiled into the shell
}

namespace shell {

struct MainWindow {
    GtkWindow* window;
    WebKitWebView* view;
};

// Creates the window hidden, with the page loading under our own scheme.
MainWindow create_main_window(embedded::Table page, Dispatcher dispatch, bool console_to_stdout);

// Show, unminimize, focus. Main thread.
void show_window(const MainWindow& w);

}  // namespace shell
