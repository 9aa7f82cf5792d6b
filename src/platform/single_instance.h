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
    // How long a second launch keeps trying to reach the instance that holds the lock.
    std::chrono::milliseconds patience{5000};
    // How often the running instance checks that its socket file is still in place.
    std::chrono::milliseconds socket_check{1000};
    std::size_t max_message = 256 * 1024;
    std::function<void(std::chrono::milliseconds)> sleep;  // default: std::this_thread::sleep_for
};

enum class InstanceRole {
    primary,      // this process holds the lock and listens for later launches
    handed_over,  // the running instance received our arguments; this process should end with 0
    unreachable,  // another process holds the lock but took no arguments in time; never run beside it
    alone,        // no lock file can exist here, or the lock is ours but nobody can reach us
};

// What a launch that found the running instance unreachable says on standard error.
inline constexpr const char* UNREACHABLE_INSTANCE =
    "Cindral Desktop is already running but did not respond. Quit it from its tray menu, or wait a "
    "moment and try again.";

// What an instance whose listening thread the system refused says on standard error, before the
// reason; it then runs alone.
inline constexpr const char* LISTENER_REFUSED =
    "Cindral Desktop could not start listening for later launches, which will not reach it";

// Takes the lock and starts the listening thread, or hands `args` to the instance that holds it,
// trying again for `patience` while that instance cannot be reached (still starting, ending, or
// recreating its socket). `on_message` runs on the listening thread, only for senders of this
// same user. The listening thread puts its socket back when the socket file disappears.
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
