// Flush hooks for tests: a flush that fails for one file name alone, as a failing disk under the
// data folder would; a trace of the order of folder flushes and journal notes; a process that dies
// between a state file's rename and its journal's removal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// For config::test_hooks::set_flush_for_tests: the flush of a file named `Name` fails with EIO,
// every other flush succeeds without reaching the disk.
template <const std::string_view& Name>
int refuse_flush_of(int fd) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && file.filename() == Name) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// The path of a descriptor this process holds ("... (deleted)" once removed), or nothing.
inline std::optional<std::filesystem::path> path_of(int fd) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return path;
}

// The last whole line of the journal open as `fd` (the note just appended), without its newline.
inline std::optional<std::string> last_journal_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    return bytes.substr(bytes.rfind('\n') + 1);
}

// In order: each flush of a folder (its path and the names in it then), each flush of a journal
// (its last line, the note just appended), and each flush of a state file's temporary file
// ("<stem>.<uuid>.tmp", just before it takes the state's name "<stem>.json"). Nothing reaches the
// disk.
struct FlushTrace {
    enum class Kind { Folder, Note, Save };
    struct Event {
        Kind kind = Kind::Folder;
        std::string text;               // the folder's path, the note's line, or the state file's name
        std::set<std::string> entries;  // a folder's names at its flush
    };
    std::mutex mutex;
    std::vector<Event> events;

    static FlushTrace& get() {
        static FlushTrace trace;
        return trace;
    }

    // For config::test_hooks::set_flush_for_tests.
    static int record(int fd) {
        const std::optional<std::filesystem::path> path = path_of(fd);
        struct stat st {};
        if (!path || ::fstat(fd, &st) != 0) return 0;
        Event event;
        const std::string name = path->filename().string();
        constexpr std::size_t UUID_TMP = 1 + 36 + 4;  // ".<uuid>.tmp"
        if (S_ISDIR(st.st_mode)) {
            event.text = path->string();
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(*path, ec); !ec && it != std::filesystem::directory_iterator();
                 it.increment(ec))
                event.entries.insert(it->path().filename().string());
        } else if (path->extension() == ".journal") {
            // A save flushes its journal before it marks it, through a descriptor of its own that
            // only reads: no note.
            if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) return 0;
            auto line = last_journal_line(fd);
            if (!line) return 0;
            event.kind = Kind::Note;
            event.text = std::move(*line);
        } else if (name.size() > UUID_TMP && name.ends_with(".tmp") && name[name.size() - UUID_TMP] == '.' &&
                   name[name.size() - UUID_TMP + 9] == '-') {
            event.kind = Kind::Save;
            event.text = name.substr(0, name.size() - UUID_TMP) + ".json";
        } else {
            return 0;
        }
        std::lock_guard lock(get().mutex);
        get().events.push_back(std::move(event));
        return 0;
    }

    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }

    // The folders flushed after the note before the first note whose member `kind` has this
    // "path", up to that note; nothing when no note has it.
    std::optional<std::set<std::string>> folders_before_note(std::string_view kind, std::string_view path) {
        std::lock_guard lock(mutex);
        std::set<std::string> folders;
        for (const Event& e : events) {
            if (e.kind == Kind::Folder) {
                folders.insert(e.text);
                continue;
            }
            if (e.kind != Kind::Note) continue;
            auto line = nlohmann::json::parse(e.text, nullptr, false);
            if (line.is_object() && line.contains(kind) && line[std::string(kind)].is_object() &&
                line[std::string(kind)].value("path", "") == path)
                return folders;
            folders.clear();
        }
        return std::nullopt;
    }

    // The flushes of folders after the last note before the first save of `state_file`, up to
    // that save, in order; nothing when it was not saved.
    std::optional<std::vector<Event>> folders_before_save(std::string_view state_file) {
        std::lock_guard lock(mutex);
        std::vector<Event> folders;
        for (const Event& e : events) {
            if (e.kind == Kind::Folder) folders.push_back(e);
            else if (e.kind == Kind::Note) folders.clear();
            else if (e.text == state_file) return folders;
        }
        return std::nullopt;
    }
};
// The state file (a name in the data folder) kill_after_rename waits for.
inline std::string KILL_AFTER_RENAME_OF;

// For config::test_hooks::set_flush_for_tests in a child process: the first flush after a
// temporary file of the state file KILL_AFTER_RENAME_OF ("<stem>.<uuid>.tmp", flushed before its
// rename) has taken the state's name kills the process (SIGKILL); the state's folder flush comes
// first, so its journal is still there. Every flush succeeds without reaching the disk.
inline int kill_after_rename(int fd) {
    static std::mutex mutex;
    static std::filesystem::path target;
    static ino_t staged = 0;
    std::lock_guard lock(mutex);
    struct stat st {};
    if (staged != 0 && ::stat(target.c_str(), &st) == 0 && st.st_ino == staged) ::raise(SIGKILL);
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    const std::string name = file.filename().string();
    const std::string stem = std::filesystem::path(KILL_AFTER_RENAME_OF).stem().string() + ".";
    if (!ec && name.starts_with(stem) && name.ends_with(".tmp") && ::fstat(fd, &st) == 0) {
        target = file.parent_path() / KILL_AFTER_RENAME_OF;
        staged = st.st_ino;
    }
    return 0;
}

}  // namespace test_support
