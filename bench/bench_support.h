#pragma once
// Shared by the benchmarks: scratch folders that go however the program ends, a bare lstat walk to
// measure folder work against, and measurements taken alternately in one run, reported as min and
// median so a noisy machine shows as spread.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

namespace detail {

// The write end of a pipe to a small helper process started with the first scratch folder. It
// collects the folders' paths and removes them when the pipe closes, which happens however the
// benchmark ends: normally, on SIGINT or SIGTERM, or killed outright. It sits in a process group
// of its own and ignores the terminal's signals, so the Ctrl-C that stops a benchmark leaves it
// to finish its work.
inline int janitor() {
    static const int fd = [] {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, p[0], STDIN_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const char* script = "trap '' INT TERM HUP QUIT; while IFS= read -r p; do set -- \"$@\" \"$p\"; done; "
                             "rm -rf -- \"$@\"";
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(p[0]);
        if (rc != 0) {
            ::close(p[1]);
            return -1;
        }
        return p[1];
    }();
    return fd;
}

inline std::vector<std::filesystem::path>& scratch_registry() {
    static auto* folders = new std::vector<std::filesystem::path>;  // immortal: read at exit
    return *folders;
}

}  // namespace detail

// A new folder "cindral-bench-{label}-XXXXXX" in the temporary folder, removed with everything in
// it at exit, and by the helper process when the benchmark is interrupted or killed.
inline std::filesystem::path scratch_dir(std::string_view label) {
    std::string path = (std::filesystem::temp_directory_path() / fmt::format("cindral-bench-{}-XXXXXX", label)).string();
    if (!::mkdtemp(path.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    static const bool at_exit = std::atexit([] {
        for (const auto& folder : detail::scratch_registry()) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    }) == 0;
    (void)at_exit;
    detail::scratch_registry().push_back(path);
    if (int fd = detail::janitor(); fd >= 0) {
        std::string line = path + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::fprintf(stderr, "scratch folder %s is removed at exit only\n", path.c_str());
    }
    return path;
}

// The files below `dir_fd` (owned here), lstat-ed one by one, links never followed and names
// starting with a dot passed over; returns how many files (not folders) it found.
inline std::size_t lstat_walk(int dir_fd) {
    std::size_t n = 0;
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
        if (dir_fd >= 0) ::close(dir_fd);
        return 0;
    }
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

inline std::size_t lstat_walk(const std::filesystem::path& dir) {
    return lstat_walk(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct Spread {
    double min = 0;
    double median = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {v.front(), median};
}

// Runs every subject `warmup + rounds` times, one after another in each round, the order turning
// by one each round so no subject always follows the same one. A subject measures itself (so
// set-up and clean-up stay out of its time) and returns seconds; the result holds each subject's
// times of the last `rounds` rounds (the first `warmup` only fill caches).
inline std::vector<std::vector<double>> alternate(int rounds, const std::vector<std::function<double()>>& subjects,
                                                  int warmup = 0) {
    std::vector<std::vector<double>> times(subjects.size());
    for (int r = 0; r < warmup + rounds; ++r)
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            std::size_t i = (k + static_cast<std::size_t>(r)) % subjects.size();
            double s = subjects[i]();
            if (r >= warmup) times[i].push_back(s);
        }
    return times;
}

// Each round's ratio a[i] / b[i] of two subjects measured in the same rounds.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return r;
}

// "load average 1.23 0.98 0.76" as /proc/loadavg gives it, so a busy machine shows beside its figures.
inline std::string load_average() {
    double l1 = 0, l5 = 0, l15 = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "re")) {
        if (std::fscanf(f, "%lf %lf %lf", &l1, &l5, &l15) != 3) l1 = l5 = l15 = 0;
        std::fclose(f);
    }
    return fmt::format("load average {:.2f} {:.2f} {:.2f}", l1, l5, l15);
}

// "{what}: 1.23x at min, 1.45x at median (goal <= 2x: met)" for a spread of ratios.
inline std::string goal_line(std::string_view what, const Spread& r, double limit) {
    bool met = r.min <= limit && r.median <= limit;
    return fmt::format("{}: {:.2f}x at min, {:.2f}x at median (goal <= {}x at both: {})", what, r.min, r.median, limit,
                       met ? "met" : "NOT met");
}

// Seconds taken by `body`.
template <class F>
double seconds(F&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "min {} / median {} ms" of a subject's times.
inline std::string ms(const Spread& s) {
    return fmt::format("min {:.2f} / median {:.2f} ms", s.min * 1e3, s.median * 1e3);
}

}  // namespace bench
