#pragma once
// The recursive folder walk shared by the font scan and the system-font checks: depth first,
// symbolic links never followed into folders (the starting folder is entered even when it is a
// link), unreadable folders and entries skipped without a word. Internal to the fonts module.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace fonts::detail {

// visit(dir, name, dir_fd, is_dir, lstat-or-null) for every entry below the folder: the entry is
// dir / name, and `dir_fd` allows an fstatat without building that path. The stat is given when
// the walk had to take it to tell a folder from a file.
template <class Visit>
void walk_open_dir(int dir_fd, const std::filesystem::path& dir, Visit& visit) {
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
        ::close(dir_fd);
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        struct stat st {};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        bool is_dir = type == DT_DIR;
        visit(dir, name, ::dirfd(d), is_dir, have_stat ? &st : nullptr);
        if (is_dir) {
            int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (sub >= 0) walk_open_dir(sub, dir / name, visit);
        }
    }
    ::closedir(d);
}

template <class Visit>
void walk(const std::filesystem::path& folder, Visit&& visit) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk_open_dir(fd, folder, visit);
}

}  // namespace fonts::detail
