#pragma once
// Posting work to the GTK main thread from any thread.
#include <functional>

namespace shell {

// Runs `work` on the main thread from its event loop; one post per call, never inline.
void post(std::function<void()> work);

}  // namespace shell
