/*
 * Makes the program the default handler of a URL scheme and runs the outside commands this takes.
 * registration_for gathers folders, desktop names and a command runner from the environment;
 * register_handler then looks for a system-wide entry, writes the per-user one and settles the
 * default. The entry is written before the default is set, because xdg-mime is given only its file
 * name. user_default reads the user's lists directly, which spares running a command when nothing
 * has changed.
 */
#include "platform/scheme_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/desktop_entry.h"
#include "platform/home.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/product.h"
#include "util/utf8.h"

extern char** environ;

namespace platform::scheme_handler {

namespace {

constexpr std::size_t MAX_OUTPUT = 64 * 1024;

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string mime_type(std::string_view scheme) { return fmt::format("x-scheme-handler/{}", scheme); }

// The entries of a colon-separated list such as $XDG_DATA_DIRS, empty ones included.
std::vector<std::string> colon_list(std::string_view list) {
    std::vector<std::string> entries;
    // "a::b" gives "a", "" and "b". The min turns find's npos into the list's length, which marks
    // the last entry.
    for (std::size_t start = 0;;) {
        std::size_t end = std::min(list.find(':', start), list.size());
        entries.emplace_back(list.substr(start, end - start));
        if (end == list.size()) return entries;
        start = end + 1;
    }
}

}  // namespace

util::Result<CommandOutput> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty()) return util::err(std::string("No command to run."));
    const std::string& name = argv.front();
    int fds[2];
    // Close-on-exec keeps both pipe descriptors out of the command; the copy that dup2 makes as
    // its standard output does not carry the flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return util::err(fmt::format("Could not run {}: {}", name, util::last_os_error_text()));
    util::Fd output(fds[0]);
    util::Fd input(fds[1]);  // the command's end

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, input.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence os_error_text(spawned)
    // below.
    int spawned = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must be closed before reading: while it is open, read never
    // reports the end of the output and the loop would run until the time-out.
    input.reset();
    if (spawned != 0) {
        return util::err(fmt::format("Could not run {}: {}", name, util::os_error_text(spawned)));
    }

    CommandOutput result;
    bool killed = false;
    // One deadline covers the whole loop, and each round waits only for what is left, so steady
    // output does not extend it. A remainder below one millisecond is cut to 0 and counts as
    // expired.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);  // our own child, by its id
            killed = true;
            break;
        }
        pollfd p{output.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(output.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the command closed its output
        // Output past the cap is still read but dropped, as the command could otherwise block on a
        // full pipe. With 65000 bytes kept and 4096 just read, 536 are added to reach 65536.
        if (result.out.size() < MAX_OUTPUT)
            result.out.append(buf, std::min(static_cast<std::size_t>(n), MAX_OUTPUT - result.out.size()));
    }
    output.reset();
    int status = 0;
    // Reaps the child whether it was killed or not, so no zombie is left; a signal arriving
    // meanwhile only repeats the call.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) return util::err(fmt::format("{} did not finish in time.", name));
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string entry_text(const std::filesystem::path& program, std::string_view scheme) {
    // "%u" is the link; it stays outside the quoting of the program path.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={} %u\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType={};\n",
        product::NAME, desktop_entry::exec_value({program.string()}), mime_type(scheme));
}

util::Result<Registration> registration_for(const std::filesystem::path& program, std::string_view scheme) {
    auto data_home = xdg_data_home();
    if (!data_home) return util::err(data_home.error());
    Registration r;
    r.program = program;
    r.scheme = std::string(scheme);
    r.data_home = *data_home;
    auto config_home = xdg_config_home();
    if (!config_home) return util::err(config_home.error());
    r.config_home = *config_home;
    // The order is kept because user_default tries the desktops' lists in it.
    if (const char* env = std::getenv("XDG_CURRENT_DESKTOP"))
        for (auto& desktop : colon_list(env))
            if (!desktop.empty()) r.desktops.push_back(util::utf8::ascii_lower(std::move(desktop)));
    // An unset and an empty variable both lead to the default folders.
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (std::filesystem::path dir : colon_list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share"))
        if (dir.is_absolute()) r.system_data_dirs.push_back(dir);  // relative entries are ignored
    r.run = [](const std::vector<std::string>& argv) { return run_command(argv); };
    return r;
}

std::optional<std::string> user_default(const Registration& r, std::string_view mime) {
    std::vector<std::string> lists;
    for (const auto& desktop : r.desktops) lists.push_back(desktop + "-mimeapps.list");
    lists.emplace_back("mimeapps.list");
    // The "=" belongs to the prefix so that a scheme "foo" does not match the line of "foobar".
    const std::string prefix = std::string(mime) + "=";
    for (const auto& name : lists) {
        // A list that cannot be opened yields no lines, so the search moves on to the next one.
        std::ifstream in(r.config_home / name);
        bool in_defaults = false;
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("[Default Applications]")) in_defaults = true;
            else if (line.starts_with("[")) in_defaults = false;
            else if (in_defaults && line.starts_with(prefix)) {
                std::string value = line.substr(prefix.size());
                // A value may name several entries; "a.desktop;b.desktop;" gives "a.desktop".
                std::string first = trim(value.substr(0, value.find(';')));
                if (!first.empty()) return first;
                break;  // an empty value: xdg-mime goes on to the next list
            }
        }
    }
    return std::nullopt;
}

util::Result<Registered> register_handler(const Registration& r) {
    Registered done;
    const std::string name = desktop_entry::file_name();
    for (const auto& dir : r.system_data_dirs) {
        // With ec, exists does not throw; a folder that cannot be checked counts as having no
        // entry.
        std::error_code ec;
        if (std::filesystem::exists(dir / "applications" / name, ec)) {
            done.system_entry = true;
            return done;
        }
    }

    const auto file = r.data_home / "applications" / name;
    const std::string text = entry_text(r.program, r.scheme);
    {
        // Read first so an unchanged entry is never touched (write_if_changed compares too,
        // but we report whether it wrote); a byte more than ours tells a longer file apart.
        auto old = util::read_whole_file(file, text.size() + 1);
        if (!old || *old != text) {
            if (auto written = desktop_entry::write_if_changed(file, text); !written)
                return util::err(written.error());
            done.wrote_entry = true;
        }
    }

    const std::string mime = mime_type(r.scheme);
    // The shortcut holds only for an entry that was already right; after a write, xdg-mime is
    // asked even if the lists name us.
    if (!done.wrote_entry && user_default(r, mime) == name) return done;
    // The answer is trimmed before the comparison below because a command's output normally ends
    // in a line break.
    auto current = r.run({"xdg-mime", "query", "default", mime});
    if (!current) return util::err(current.error());
    // A failing query (no handler known yet) counts as another default.
    if (current->status == 0 && trim(current->out) == name) return done;
    auto set = r.run({"xdg-mime", "default", name, mime});
    if (!set) return util::err(set.error());
    if (set->status != 0) return util::err(fmt::format("xdg-mime could not make {} the handler of {} (status {}).", name, mime, set->status));
    done.set_default = true;
    return done;
}

}  // namespace platform::scheme_handler
