#pragma once
// The recursive folder walk on folder descriptors, shared by the font scan, the system-font names
// and the graphics scan: depth first, no depth limit, a link never followed into a folder (the
// starting folder is entered even when it is a link), unreadable folders skipped without a word.
// Which entries count and which folders are entered is the visitor's to say. Also the guard of a
// folder's listing stream, which every listing loop of the program shares, and the one level of a
// sweep of leftover files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "util/files.h"

namespace util {

// A folder's listing stream (DIR*), closed when it goes, so a loop that throws leaks nothing.
// util::Fd guards plain descriptors; this guards the stream and the descriptor it was opened on.
class DirStream {
public:
    // Lists the folder open as `dir`, which the stream takes over: closed here when it cannot list.
    explicit DirStream(Fd dir) noexcept : stream_(::fdopendir(dir.get())) {
        if (stream_ != nullptr) (void)dir.release();
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (stream_ != nullptr) ::closedir(stream_);
    }

    explicit operator bool() const { return stream_ != nullptr; }
    // The listed folder's descriptor, for the *at calls on its entries.
    int fd() const { return ::dirfd(stream_); }
    // The next entry, "." and ".." too; null at the end.
    struct dirent* next() { return ::readdir(stream_); }

private:
    DIR* stream_;
};

// One level of a sweep of leftovers (the temporary files of killed writes) in the folder open as
// `dir`, which the sweep takes: every entry lstat-ed, so no link is followed or deleted; a regular
// file last modified before `before` (seconds since the epoch) that `leftover(name, stat)` takes is
// deleted, and each folder is handed to `folder(dir_fd, name)` for a sweep that goes deeper. How
// many went; nothing when the folder cannot be listed (errno says why).
template <class Leftover, class Folder>
std::optional<std::size_t> sweep_folder(Fd dir, std::int64_t before, Leftover&& leftover, Folder&& folder) {
    DirStream listing(std::move(dir));
    if (!listing) return std::nullopt;
    std::size_t removed = 0;
    while (const struct dirent* e = listing.next()) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(listing.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
            folder(listing.fd(), e->d_name);
        else if (S_ISREG(st.st_mode) && st.st_mtim.tv_sec < before && leftover(name, st) &&
                 ::unlinkat(listing.fd(), e->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

struct WalkEntry {
    int dir_fd;                // the folder listed: an fstatat on it spares building a path
    std::string_view name;     // never "." or ".."; name.data() ends in NUL
    bool is_dir;               // from the listing, or from `stat` when the listing did not say
    const struct stat* stat;   // the lstat the walk had to take to tell a folder, else null
};

// visit(const Folder& folder, const WalkEntry& entry) -> std::optional<Folder> for every entry
// below the open folder `dir`. `Folder` is the visitor's own description of a folder (a path, a
// pointer to its state); a value returned for an entry enters it as that folder, nothing leaves it
// unentered. An entry whose kind cannot be found is skipped. A visitor that throws ends the walk;
// every folder it had open is closed.
template <class Folder, class Visit>
void walk_open_dir(Fd dir, const Folder& folder, Visit& visit) {
    DirStream d(std::move(dir));
    if (!d) return;
    while (struct dirent* e = d.next()) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        struct stat st;  // filled only when the listing does not say: no zeroing per entry
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        std::optional<Folder> sub_folder =
            visit(folder, WalkEntry{d.fd(), name, type == DT_DIR, have_stat ? &st : nullptr});
        if (!sub_folder) continue;
        Fd sub(::openat(d.fd(), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (sub) walk_open_dir(std::move(sub), *sub_folder, visit);
    }
}

// The walk below `root`, opened as given (a link there is followed); false when it cannot be opened.
template <class Folder, class Visit>
bool walk(const std::filesystem::path& root, const Folder& folder, Visit&& visit) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    walk_open_dir(std::move(dir), folder, visit);
    return true;
}

}  // namespace util
