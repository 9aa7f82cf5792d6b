#pragma once
// The recursive folder walk on folder descriptors, shared by the font scan, the system-font names
// and the graphics scan: depth first, no depth limit, a link never followed into a folder (the
// starting folder is entered even when it is a link), unreadable folders skipped without a word.
// Which entries count and which folders are entered is the visitor's to say.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace util {

struct WalkEntry {
    int dir_fd;                // the folder listed: an fstatat on it spares building a path
    std::string_view name;     // never "." or ".."; name.data() ends in NUL
    bool is_dir;               // from the listing, or from `stat` when the listing did not say
    const struct stat* stat;   // the lstat the walk had to take to tell a folder, else null
};

// visit(const Folder& folder, const WalkEntry& entry) -> std::optional<Folder> for every entry
// below the folder `dir_fd` (owned and closed here). `Folder` is the visitor's own description of
// a folder (a path, a pointer to its state); a value returned for an entry enters it as that
// folder, nothing leaves it unentered. An entry whose kind cannot be found is skipped.
template <class Folder, class Visit>
void walk_open_dir(int dir_fd, const Folder& folder, Visit& visit) {
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
        ::close(dir_fd);
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        struct stat st;  // filled only when the listing does not say: no zeroing per entry
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        std::optional<Folder> sub_folder =
            visit(folder, WalkEntry{::dirfd(d), name, type == DT_DIR, have_stat ? &st : nullptr});
        if (!sub_folder) continue;
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub >= 0) walk_open_dir(sub, *sub_folder, visit);
    }
    ::closedir(d);
}

// The walk below `root`, opened as given (a link there is followed); false when it cannot be opened.
template <class Folder, class Visit>
bool walk(const std::filesystem::path& root, const Folder& folder, Visit&& visit) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    walk_open_dir(fd, folder, visit);
    return true;
}

}  // namespace util
