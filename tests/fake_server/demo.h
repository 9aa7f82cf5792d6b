#pragma once
// The demo account of the fake service: a few free fonts from the system's own packages, a small
// graphics library and two saved projects, plus a stand-in for the user who approves a
// connection code on the website a moment after the program shows it.
#include <atomic>
#include <chrono>
#include <thread>

#include "fake_server/fake_cindral.h"

namespace fake {

struct DemoContent {
    std::size_t fonts = 0;
    std::size_t graphics = 0;
    std::size_t projects = 0;
    std::uint64_t bytes = 0;  // every byte a first sync downloads
};

// Fills the account. Fonts missing from this computer are left out.
DemoContent add_demo_account(Cindral& server);

// Approves every waiting pairing once it has waited `after`. Stops with the object.
class AutoApprover {
public:
    AutoApprover(Cindral& server, std::chrono::milliseconds after);
    ~AutoApprover();
    AutoApprover(const AutoApprover&) = delete;
    AutoApprover& operator=(const AutoApprover&) = delete;

private:
    Cindral& server_;
    std::chrono::milliseconds after_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fake
