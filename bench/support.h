#pragma once
// Pieces shared by the graphics benchmarks: a temporary folder removed at exit and on SIGINT or
// SIGTERM, a bare lstat walk, and min and median of a series.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

namespace bench_support {

// Makes a fresh folder from `tmpl` (ending in XXXXXX, static storage) that is removed whenever the
// program ends, also by a signal. False when it could not be made.
inline bool make_temporary_root(char* tmpl) {
    static char* root = nullptr;
    if (!::mkdtemp(tmpl)) return false;
    root = tmpl;
    static auto remove = [] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    };
    std::atexit([] { remove(); });
    for (int sig : {SIGINT, SIGTERM})
        ::signal(sig, [](int s) {
            remove();
            ::signal(s, SIG_DFL);
            ::raise(s);
        });
    return true;
}

// The files below `dir_fd` (owned here), lstat-ed one by one, links never followed.
inline std::size_t lstat_walk(int dir_fd) {
    std::size_t n = 0;
    DIR* d = ::fdopendir(dir_fd);
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) n += lstat_walk(sub);
        } else {
            ++n;
        }
    }
    ::closedir(d);
    return n;
}

template <class F>
double seconds(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double min, median;
};

inline Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

}  // namespace bench_support
