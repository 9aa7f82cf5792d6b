#include "shell/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/builtin.h"
#include "platform/single_instance.h"
#include "shell/main_thread.h"
#include "shell/tray.h"
#include "shell/window.h"
#include "util/product.h"

namespace shell {

namespace {

MainWindow* main_window = nullptr;
// A start that failed keeps its status when a signal ends it meanwhile.
int quit_status = 0;

gboolean on_quit_signal(gpointer) { app::exit_process(quit_status); }

[[noreturn]] void fail_start(const std::string& error) {
    std::fprintf(stderr, "%s\n", app::start_failure_message(error).c_str());
    app::exit_process(101);
}

// Setup runs only once the display is open, so its failure is also shown in a dialog: a start
// from the menu or at login has no terminal to read. The process ends when it is closed. Only for
// a failure before the sync worker started: after it, syncs run and the start ends at once.
[[noreturn]] void fail_setup_visibly(std::string_view error) {
    const std::string message = app::report_setup_failure(error);
    quit_status = 101;
    // Nothing shows the half-started window any more, a second launch included.
    if (main_window) gtk_widget_hide(GTK_WIDGET(main_window->window));
    main_window = nullptr;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(product::NAME).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    app::exit_process(101);
}

}  // namespace

void run(int argc, char** argv, RunOptions options) {
    std::vector<std::string> args(argv, argv + argc);
    app::remember_arguments(args);

    // Window operations from any thread become one post to the main thread. Installed before
    // the single-instance listener can call them; the window exists before the loop runs them.
    app::install_shell(app::Shell{
        .show_main_window = [] { post([] { if (main_window) show_window(*main_window); }); },
        .emit = [](std::string event, std::string payload) {
            post([event = std::move(event), payload = std::move(payload)] {
                if (main_window) deliver_event(main_window->view, event, payload);
            });
        },
    });

    // A second launch hands its arguments to the running instance and ends here with 0.
    if (auto dir = app::instance_dir()) {
        platform::SingleInstanceOptions si;
        si.dir = *dir;
        si.name = std::string(builtin::IDENTIFIER);
        auto role = platform::acquire_single_instance(si, args, [](platform::InstanceMessage m) {
            app::on_second_instance(m.args, m.working_dir);
        });
        if (role == platform::InstanceRole::handed_over) {
            // A start from a terminal would otherwise end without a word.
            if (auto line = app::handed_over_line(args)) std::printf("%s\n", line->c_str());
            app::exit_process(0);
        }
        if (role == platform::InstanceRole::unreachable) {
            // Two instances would each write config.json under their own lock.
            std::fprintf(stderr, "%s\n", platform::UNREACHABLE_INSTANCE);
            app::exit_process(1);
        }
    }

    g_set_prgname(std::string(builtin::IDENTIFIER).c_str());
    g_set_application_name(std::string(builtin::PRODUCT_NAME).c_str());
    if (!gtk_init_check(&argc, &argv)) fail_start("cannot open the display");

    g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);

    main_window = new MainWindow(create_main_window(options.page, std::move(options.dispatch), options.console_to_stdout));

    install_tray([] { return main_window && gtk_widget_get_visible(GTK_WIDGET(main_window->window)); });

    // Ready: the loop runs and the window exists (hidden); now the setup hook.
    auto steps = std::make_shared<app::SetupSteps>(std::move(options.steps));
    post([args, steps] {
        auto done = app::setup(args, *steps);
        if (!done && done.error().background_started) app::fail_setup(done.error().text);
        if (!done) fail_setup_visibly(done.error().text);
    });

    gtk_main();
    app::exit_process(0);
}

}  // namespace shell
