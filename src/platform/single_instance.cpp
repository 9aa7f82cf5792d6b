#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/files.h"
#include "util/threads.h"

namespace platform {

namespace {

using util::Fd;

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // closed, or the time-out passed
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Message: a 4-byte length, then the working folder and each argument, each ended by a NUL.
std::string encode(const std::string& working_dir, const std::vector<std::string>& args) {
    std::string body;
    body.append(working_dir).push_back('\0');
    for (const auto& a : args) body.append(a).push_back('\0');
    auto len = static_cast<uint32_t>(body.size());
    std::string out(reinterpret_cast<const char*>(&len), sizeof len);
    return out + body;
}

bool decode(const std::string& body, InstanceMessage& out) {
    if (body.empty() || body.back() != '\0') return false;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\0', start);
        fields.emplace_back(body, start, end - start);
        start = end + 1;
    }
    out.working_dir = std::move(fields.front());
    out.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    return true;
}

struct Listener {
    Fd socket;
    std::filesystem::path path;
    dev_t device;
    ino_t inode;
    SingleInstanceOptions options;
    std::function<void(InstanceMessage)> on_message;
};

void serve_one(const Listener& l, Fd conn) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
        return;  // only this user's own launches may hand over arguments
    set_timeouts(conn.get(), l.options.io_timeout);
    uint32_t size = 0;
    if (!read_all(conn.get(), reinterpret_cast<char*>(&size), sizeof size)) return;
    if (size == 0 || size > l.options.max_message) return;
    std::string body(size, '\0');
    if (!read_all(conn.get(), body.data(), body.size())) return;
    InstanceMessage message;
    if (!decode(body, message)) return;
    write_all(conn.get(), "k", 1);
    conn = Fd();
    try {
        l.on_message(std::move(message));
    } catch (...) {
        // A failing handler must not end the listening thread.
    }
}

// A listening socket bound at `path`, replacing whatever file is there (the caller holds the
// lock, so nothing else may live there). Only this user may connect.
Fd bind_listener(const std::filesystem::path& path, dev_t& device, ino_t& inode) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return Fd();
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return Fd();
    ::unlink(path.c_str());
    mode_t old = ::umask(0077);
    int bound = ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    struct stat st {};
    if (bound != 0 || ::listen(s.get(), 8) != 0 || ::lstat(path.c_str(), &st) != 0) return Fd();
    device = st.st_dev;
    inode = st.st_ino;
    return s;
}

// Whether the socket file still is the one we listen on (a clean-up of the runtime folder may
// have removed it, or another file taken its place).
bool socket_in_place(const Listener& l) {
    struct stat st {};
    return ::lstat(l.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == l.device && st.st_ino == l.inode;
}

void listen_forever(Listener* l) {
    using Clock = std::chrono::steady_clock;
    auto next_check = Clock::now() + l->options.socket_check;
    for (;;) {
        if (Clock::now() >= next_check) {
            if (!socket_in_place(*l)) {
                dev_t device{};
                ino_t inode{};
                if (Fd fresh = bind_listener(l->path, device, inode)) {
                    l->socket = std::move(fresh);
                    l->device = device;
                    l->inode = inode;
                }
            }
            next_check = Clock::now() + l->options.socket_check;
        }
        pollfd p{l->socket.get(), POLLIN, 0};
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now());
        int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
        if (ready <= 0) continue;  // time to check the socket file, or interrupted
        int c = ::accept4(l->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors or memory
            continue;
        }
        serve_one(*l, Fd(c));
    }
}

bool try_lock(const std::filesystem::path& lock_path, Fd& lock_fd) {
    if (!lock_fd) {
        lock_fd = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock_fd) return false;
    }
    while (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool start_listening(const SingleInstanceOptions& options, const std::filesystem::path& sock_path,
                     std::function<void(InstanceMessage)> on_message) {
    dev_t device{};
    ino_t inode{};
    Fd s = bind_listener(sock_path, device, inode);
    if (!s) return false;
    auto l = std::make_unique<Listener>(Listener{std::move(s), sock_path, device, inode, options, std::move(on_message)});
    try {
        util::start_detached([l = l.get()] { listen_forever(l); });
    } catch (const std::system_error& e) {
        // Logging does not run yet this early, so standard error is the place to say it.
        std::fprintf(stderr, "%s: %s\n", LISTENER_REFUSED, e.what());
        ::unlink(sock_path.c_str());
        return false;
    }
    // The listener and its socket live as long as the process: the thread is never joined.
    (void)l.release();
    return true;
}

bool hand_over(const std::filesystem::path& sock_path, const std::string& message, std::chrono::milliseconds timeout) {
    sockaddr_un addr;
    if (!make_address(sock_path, addr)) return false;
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    set_timeouts(s.get(), timeout);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
        return false;  // never hand our arguments to another user's socket
    if (!write_all(s.get(), message.data(), message.size())) return false;
    char ack = 0;
    return read_all(s.get(), &ack, 1) && ack == 'k';
}

std::string current_dir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace

InstanceRole acquire_single_instance(const SingleInstanceOptions& options,
                                     const std::vector<std::string>& args,
                                     std::function<void(InstanceMessage)> on_message) {
    auto sleep = options.sleep ? options.sleep
                               : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    auto lock_path = options.dir / (options.name + ".lock");
    auto sock_path = options.dir / (options.name + ".sock");
    std::string message = encode(current_dir(), args);
    if (message.size() - sizeof(uint32_t) > options.max_message && !args.empty())
        message = encode(current_dir(), {args.front()});  // too long to hand over: just show up

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.patience;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return std::max(ms, std::chrono::milliseconds(1));
    };
    Fd lock_fd;
    for (;;) {
        if (try_lock(lock_path, lock_fd)) {
            const bool listening = start_listening(options, sock_path, std::move(on_message));
            // Held until the process ends or execs, even when nobody can reach us: a later launch
            // must never find the lock free while this instance runs.
            (void)lock_fd.release();
            return listening ? InstanceRole::primary : InstanceRole::alone;
        }
        if (!lock_fd) return InstanceRole::alone;  // no lock file possible here
        if (hand_over(sock_path, message, std::min(options.io_timeout, left()))) return InstanceRole::handed_over;
        // The holder may be starting (not listening yet), ending (lock not yet released) or
        // putting its socket back. Another process holds the lock: never run beside it.
        if (Clock::now() >= deadline) return InstanceRole::unreachable;
        sleep(std::min(options.retry_delay, left()));
    }
}

void close_descriptors_on_exec() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, UINT_MAX, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

std::filesystem::path running_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

util::Status<std::string> exec_self(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (args.empty()) return util::err("No program to restart.");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string file = program.empty() ? std::string("/proc/self/exe") : program.string();
    close_descriptors_on_exec();
    ::execv(file.c_str(), argv.data());
    return util::err(fmt::format("Could not restart {}: {}", file, std::strerror(errno)));
}

}  // namespace platform
