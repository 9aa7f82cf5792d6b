// The watcher thread.
#include <cstdio>

#include "sync/watcher.h"

namespace watcher {

std::vector<WatchedAdapter> current_adapters() {
    // The adapters table is not wired in yet.
    return {};
}

void start(Callback callback) {
    (void)callback;
    std::fputs("Cindral file watcher is unavailable: not built into this version yet\n", stderr);
}

}  // namespace watcher
