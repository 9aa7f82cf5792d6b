#pragma once
// What the end-to-end tests share: waiting on a condition, a fresh home with its own XDG folders,
// and the program started as a child process with its output collected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds; the deadline only ends a test that has already failed.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds deadline = 60s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Removes a test's folder. The web processes of a killed program can still be writing their
// caches for a moment, so a file vanishing under the walk is retried, never thrown.
inline void remove_tree(const fs::path& root) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!ec) return;
        ::usleep(50 * 1000);
    }
}

// A fresh home with the XDG folders of its own, as a new user would have.
struct Home {
    fs::path root;
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "cindral-e2e-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
    }
    ~Home() { remove_tree(root); }
    fs::path data() const { return root / "data" / "com.Cindral.CDV-Desktop"; }
    fs::path logs() const { return root / "state" / "com.cindral.desktop" / "logs"; }
    std::map<std::string, std::string> env() const {
        return {{"HOME", root.string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_STATE_HOME", (root / "state").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()}};
    }
};

struct Process {
    pid_t pid = -1;
    int out = -1;  // standard output and error together
    std::string output;

    void pump(int wait_ms) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return;
        char buf[4096];
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    }
    std::optional<int> exited() {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // SIGTERM while it runs; never to pid -1, which after the reaping would reach every process.
    void terminate() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    int wait_exit() {
        std::optional<int> code;
        eventually([&] {
            pump(0);
            return (code = exited()).has_value();
        });
        while (code) {  // drain what is left
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            char buf[4096];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return code.value_or(-1);
    }
    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

inline std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                               std::map<std::string, std::string> env, const std::vector<std::string>& unset = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto p = std::make_unique<Process>();
    p->pid = ::fork();
    if (p->pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        for (const auto& k : unset) ::unsetenv(k.c_str());
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    p->out = fds[0];
    ::fcntl(p->out, F_SETFL, O_NONBLOCK);
    return p;
}

}  // namespace e2e
