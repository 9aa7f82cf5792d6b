#include "shell/main_thread.h"

#include <glib.h>

namespace shell {

void post(std::function<void()> work) {
    // g_idle_add is safe from any thread and always queues, so GTK only ever runs on the loop.
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell
