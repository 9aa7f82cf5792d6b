#pragma once
// One running instance per user: a lock file plus a Unix socket. A second launch hands its
// working folder and arguments to the running instance and ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

struct InstanceMessage {
    std::string working_dir;
    std::vector<std::string> args;  // program path first
};

struct SingleInstanceOptions {
    std::filesystem::path dir;                 // holds "<name>.lock" and "<name>.sock"
    std::string name = "com.cindral.desktop";
    std::chrono::milliseconds io_timeout{2000};  // a sender or receiver that stalls is dropped
    std::chrono::milliseconds retry_delay{100};  // the running instance may still be starting
    int attempts = 30;
    std::size_t max_message = 256 * 1024;
    std::function<void(std::chrono::milliseconds)> sleep;  // default: std::this_thread::sleep_for
};

enum class InstanceRole {
    primary,      // this process holds the lock and listens for later launches
    handed_over,  // the running instance received our arguments; this process should end with 0
    alone,        // no instance could be reached nor the lock taken; run without single-instance
};

// Takes the lock and starts the listening thread, or hands `args` to the instance that holds it.
// `on_message` runs on the listening thread, only for senders of this same user.
InstanceRole acquire_single_instance(const SingleInstanceOptions& options,
                                     const std::vector<std::string>& args,
                                     std::function<void(InstanceMessage)> on_message);

// The program file this process was started from, resolved now (empty when unknown). Take it at
// start: once an update has replaced the file, "/proc/self/exe" names the replaced one.
std::filesystem::path running_program();

// Replaces this process with a fresh start of `program` (exec in place, same process id); an
// empty `program` means the image running now. Every descriptor above standard error is closed
// on exec first, so the lock is free for the new image and no handover can reach a dying
// process. Returns only when exec fails.
util::Status<std::string> exec_self(const std::filesystem::path& program, const std::vector<std::string>& args);

// Marks every descriptor above standard error close-on-exec.
void close_descriptors_on_exec();

}  // namespace platform
