/*
 * Tests the instance lock, the socket and the hand-over of arguments with real processes. Each
 * spawn forks and executes a program, by default this test binary again, with environment
 * variables that pick a role; a static initialiser sees the role before gtest's main and runs the
 * child code, which does not return. Children answer through standard output, read line by line
 * over a pipe, or through their exit status. A test reads the first instance's opening line,
 * printed after its acquire, before it launches another. The last tests call the platform
 * functions inside the test process itself.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <fstream>
#include <iterator>
#include <fcntl.h>

#include "util/threads.h"

namespace fs = std::filesystem;

namespace {

// ---- The child side: this same test program, started with CINDRAL_SI_ROLE set. -------------

std::vector<std::string> split(const std::string& s, char sep) {
    // Empty items between separators are kept, but a separator at the end adds none: "a||b|" gives
    // "a", "" and "b". The NUL that ends the last argument in a command line therefore adds no
    // empty argument.
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

void say(const std::string& line) {
    // Goes out in one write without a stdio buffer, so the line is in the pipe at once and cannot
    // be lost when the process execs, is killed or leaves through _exit.
    std::string l = line + "\n";
    (void)!::write(1, l.data(), l.size());
}

platform::SingleInstanceOptions child_options() {
    platform::SingleInstanceOptions o;
    // Must be set, as a string cannot be built from a null pointer; spawn sets it for every child.
    o.dir = std::getenv("CINDRAL_SI_DIR");
    o.name = "test.instance";
    o.socket_check = std::chrono::milliseconds(50);
    if (const char* patience = std::getenv("CINDRAL_SI_PATIENCE_MS")) {
        o.patience = std::chrono::milliseconds(std::atoi(patience));
        // The I/O time-out may not exceed the patience: with 300 set, it is 300 ms at most.
        o.io_timeout = std::min(o.io_timeout, o.patience);
    }
    return o;
}

// Must not return: the static initialiser would go on and the child would run the whole test
// suite. Two roles pause until the parent kills them, the third leaves through _exit.
[[noreturn]] void run_child(const std::string& role, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (role == "out-of-threads") {
        // The system refuses the listening thread; what is said on standard error reaches the test.
        ::dup2(1, 2);
        // Set before the acquire, because the thread start inside that call is the one that has to
        // fail.
        util::test_hooks::fail_thread_starts(1);
        auto got = platform::acquire_single_instance(child_options(), args, [](platform::InstanceMessage) {});
        say(got == platform::InstanceRole::alone ? "alone" : "not alone");
        // Keeps the process, and with it the lock, alive while the test launches a second one. The
        // loop is there because pause returns after a handled signal.
        for (;;) ::pause();
    }
    if (role == "primary") {
        // Taken at start, as the program does: an update may replace the file later.
        static const fs::path program = platform::running_program();
        // The callback can use program without capturing it because it is static.
        auto got = platform::acquire_single_instance(child_options(), args, [](platform::InstanceMessage m) {
            // In folder /tmp the arguments "prog" and "again" come out as "message
            // /tmp|prog|again".
            std::string joined;
            for (const auto& a : m.args) joined += "|" + a;
            say("message " + m.working_dir + joined);
            for (const auto& a : m.args)
                if (a == "restart") {
                    // Restart in place, as an installed update does.
                    auto failed = platform::exec_self(program, {program.string(), "--restarted"});
                    // Reached only when the exec failed, since a successful one replaces this
                    // code.
                    say("exec failed: " + failed.error());
                }
        });
        std::string joined;
        // Starts at 1 to leave out the program name. A spawned child has no further arguments, so
        // the line ends at the pid; after a restart in place it ends in " --restarted", which
        // tells the new image from the old.
        for (std::size_t i = 1; i < args.size(); ++i) joined += " " + args[i];
        say(std::string(got == platform::InstanceRole::primary ? "primary" : "not-primary") + " pid " +
            std::to_string(::getpid()) + joined);
        for (;;) ::pause();
    }
    // "second": hand the arguments over and report the role through the exit status.
    auto sent = split(std::getenv("CINDRAL_SI_ARGS"), '|');
    auto got = platform::acquire_single_instance(child_options(), sent, [](platform::InstanceMessage) {});
    // The codes stay apart from 127, a failed exec in spawn, and from 128 and up, a death by
    // signal in Child::wait. _exit skips static destructors, as the program is still in the middle
    // of its static initialisation.
    switch (got) {
        case platform::InstanceRole::handed_over: ::_exit(0);
        case platform::InstanceRole::primary: ::_exit(3);
        case platform::InstanceRole::alone: ::_exit(4);
        case platform::InstanceRole::unreachable: ::_exit(5);
    }
    ::_exit(6);
}

// Runs before gtest's main when this program is a child of a test below.
[[maybe_unused]] const bool child_role = [] {
    // Unset in a normal test run, which then goes on to gtest. An exec that keeps the environment
    // brings the new image back here in the same role, which the restart tests rely on.
    const char* role = std::getenv("CINDRAL_SI_ROLE");
    if (role) {
        // A static initialiser gets no argc and argv, so the arguments come from /proc, where each
        // ends in a NUL.
        std::ifstream cmdline("/proc/self/cmdline");
        std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::vector<std::string> args = split(all, '\0');
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change from here on.
        // There is no closing null pointer; run_child goes by the count.
        for (auto& a : args) argv.push_back(a.data());
        run_child(role, static_cast<int>(argv.size()), argv.data());
    }
    return false;
}();

// ---- The parent side. ----------------------------------------------------------------------

struct Child {
    // Above 0 only while there is a process to reap. wait() sets it back to -1, so the destructor
    // cannot signal a pid that the system has since given to another process.
    pid_t pid = -1;
    // Read end of the pipe, owned by this object.
    int out = -1;
    // Bytes read but not yet returned: one read may bring several lines, and the next call to
    // line() starts with what is left.
    std::string buffered;

    // The next line of the child's output; fails the test after a generous deadline.
    std::string line() {
        // Fixed once for the whole call, so output that trickles in without a newline cannot
        // extend it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string l = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Like "<closed>" below, this text matches no expected line, so the failure shows in
            // the caller's comparison.
            if (left.count() <= 0) return "<no line>";
            pollfd p{out, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the deadline check above
            // ends the loop.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(out, buf, sizeof buf);
            // End of file means that no process holds the write end any more, as after the child's
            // death.
            if (n <= 0) return "<closed>";
            buffered.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Blocks without a deadline, so it suits children that end by themselves. Death by a signal
    // gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Ends the children that pause forever, also when an assertion leaves the test early. SIGKILL
    // works on a stopped process too, and the waitpid leaves no zombie.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

// The default program path is resolved in the forked child, which is still this test binary. The
// variables are set after the fork, so the test's own environment stays as it was.
std::unique_ptr<Child> spawn(const fs::path& dir, const std::string& role, const std::string& args = "",
                             const fs::path& program = "/proc/self/exe", int patience_ms = 0) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto c = std::make_unique<Child>();
    c->pid = ::fork();
    if (c->pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("CINDRAL_SI_ROLE", role.c_str(), 1);
        ::setenv("CINDRAL_SI_DIR", dir.c_str(), 1);
        ::setenv("CINDRAL_SI_ARGS", args.c_str(), 1);
        // At 0 the variable is left alone and child_options keeps the default patience.
        if (patience_ms > 0) ::setenv("CINDRAL_SI_PATIENCE_MS", std::to_string(patience_ms).c_str(), 1);
        ::execl(program.c_str(), "single-instance-child", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now; were it open, line() would never see the end of the
    // child's output.
    c->out = fds[0];
    return c;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "cindral-si-XXXXXX").string();
        // mkdtemp writes the final name over the X's, hence the writable string. A folder of its
        // own gives each test a separate lock and socket.
        path = ::mkdtemp(tmpl.data());
    }
    // The tests declare the folder before their children, so it is removed after those have been
    // killed.
    ~TempDir() { fs::remove_all(path); }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOverAndExitsZero) {
    TempDir dir;
    auto primary = spawn(dir.path, "primary");
    ASSERT_TRUE(primary->line().starts_with("primary pid "));

    auto second = spawn(dir.path, "second", "/usr/bin/cindral-desktop|--hidden|cindral://pairing-complete?pairingId=1");
    EXPECT_EQ(second->wait(), 0);
    // The children inherit the test's working folder, so the folder in the message can be compared
    // with the current one.
    EXPECT_EQ(primary->line(), "message " + fs::current_path().string() +
                                   "|/usr/bin/cindral-desktop|--hidden|cindral://pairing-complete?pairingId=1");

    // The listener must go on accepting after its first message.
    auto third = spawn(dir.path, "second", "/usr/bin/cindral-desktop");
    EXPECT_EQ(third->wait(), 0);
    EXPECT_EQ(primary->line(), "message " + fs::current_path().string() + "|/usr/bin/cindral-desktop");
}

TEST(SingleInstance, StaleSocketAndLockFileAreRecovered) {
    TempDir dir;
    // A crashed instance leaves its socket file (nobody listening) and its lock file behind.
    {
        // bind creates the socket file and close leaves it there, so a later connect finds the
        // name but is refused.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = (dir.path / "test.instance.sock").string();
        std::strcpy(addr.sun_path, p.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
        // The file exists but no process holds a lock on it, so its mere presence must not count
        // as a running instance.
        std::ofstream(dir.path / "test.instance.lock") << "old";
    }
    auto primary = spawn(dir.path, "primary");
    ASSERT_TRUE(primary->line().starts_with("primary pid "));
    auto second = spawn(dir.path, "second", "/usr/bin/cindral-desktop");
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(primary->line(), "message " + fs::current_path().string() + "|/usr/bin/cindral-desktop");
}

TEST(SingleInstance, ADeletedSocketIsPutBackAndTheSecondLaunchStillHandsOver) {
    TempDir dir;
    auto primary = spawn(dir.path, "primary");
    ASSERT_TRUE(primary->line().starts_with("primary pid "));
    // The first instance still has its socket open, but no launch can find it by name until the
    // path exists again.
    fs::remove(dir.path / "test.instance.sock");  // a clean-up of the runtime folder

    auto second = spawn(dir.path, "second", "/usr/bin/cindral-desktop|again");
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(primary->line(), "message " + fs::current_path().string() + "|/usr/bin/cindral-desktop|again");
}

// The lock is held but nobody answers (the first instance is stopped): the launch gives up
// instead of running a second instance beside the first.
TEST(SingleInstance, ALaunchThatCannotReachTheLockHolderNeverRunsBesideIt) {
    TempDir dir;
    auto primary = spawn(dir.path, "primary");
    ASSERT_TRUE(primary->line().starts_with("primary pid "));
    // A stopped process keeps its lock and its listening socket. The kernel may still queue a
    // connection, but no answer comes.
    ASSERT_EQ(::kill(primary->pid, SIGSTOP), 0);
    auto second = spawn(dir.path, "second", "/usr/bin/cindral-desktop", "/proc/self/exe", 300);
    EXPECT_EQ(second->wait(), 5);
    // Now the connection itself must fail, and the stopped holder cannot put the socket back. Both
    // cases have to end as unreachable, status 5.
    fs::remove(dir.path / "test.instance.sock");
    auto third = spawn(dir.path, "second", "/usr/bin/cindral-desktop", "/proc/self/exe", 300);
    EXPECT_EQ(third->wait(), 5);
    ::kill(primary->pid, SIGCONT);
}

// Listening failed (here: the socket path is too long), but the lock stays taken, so a later
// launch still cannot start a second instance.
TEST(SingleInstance, AnInstanceThatCannotListenKeepsTheLock) {
    TempDir dir;
    // 120 characters exceed the 108 bytes that Linux has for a socket path, yet stay below the
    // usual limit of 255 for a file name, so a lock file can still be made there.
    const fs::path deep = dir.path / std::string(120, 'd');
    auto first = spawn(deep, "primary");
    EXPECT_TRUE(first->line().starts_with("not-primary pid "));
    auto second = spawn(deep, "second", "/usr/bin/cindral-desktop", "/proc/self/exe", 200);
    EXPECT_EQ(second->wait(), 5);
}

// The system refuses the listening thread: the instance says so, runs alone and keeps the lock,
// and no socket is left that a later launch would wait on.
TEST(SingleInstance, AListenerTheSystemRefusesIsSaidAndTheLockIsKept) {
    TempDir dir;
    auto first = spawn(dir.path, "out-of-threads");
    // Comes before "alone" because it is written during the acquire. The ending is the system's
    // text for EAGAIN, the error of a thread start that lacks resources.
    EXPECT_EQ(first->line(), std::string(platform::LISTENER_REFUSED) + ": Resource temporarily unavailable");
    EXPECT_EQ(first->line(), "alone");
    EXPECT_FALSE(fs::exists(dir.path / "test.instance.sock"));
    auto second = spawn(dir.path, "second", "/usr/bin/cindral-desktop", "/proc/self/exe", 200);
    EXPECT_EQ(second->wait(), 5);
}

TEST(SingleInstance, RestartInPlaceKeepsTheInstanceReachable) {
    TempDir dir;
    auto primary = spawn(dir.path, "primary");
    const std::string first = primary->line();
    ASSERT_TRUE(first.starts_with("primary pid ")) << first;
    // "primary pid 1234" splits into three items, and the item at index 2 is "1234".
    const std::string pid = split(first, ' ')[2];

    auto trigger = spawn(dir.path, "second", "/usr/bin/cindral-desktop|restart");
    EXPECT_EQ(trigger->wait(), 0);
    // The callback prints the message before it restarts, so this line still comes from the old
    // image.
    EXPECT_TRUE(primary->line().ends_with("|restart"));
    // Same process, new image: the lock went with the exec, so the new image holds it again.
    EXPECT_EQ(primary->line(), "primary pid " + pid + " --restarted");

    // Holding the lock is not enough: the new image must also listen again.
    auto later = spawn(dir.path, "second", "/usr/bin/cindral-desktop|after");
    EXPECT_EQ(later->wait(), 0);
    EXPECT_EQ(primary->line(), "message " + fs::current_path().string() + "|/usr/bin/cindral-desktop|after");
}

TEST(SingleInstance, RestartRunsTheProgramFileThatReplacedTheRunningOne) {
    TempDir dir;
    const fs::path program = dir.path / "prog";
    // Works on a copy, so that the file can be replaced without touching the test binary.
    fs::copy_file("/proc/self/exe", program);
    auto primary = spawn(dir.path, "primary", "", program);
    ASSERT_TRUE(primary->line().starts_with("primary pid "));

    // An update puts a new program file in place (by rename, as a running file cannot be written).
    const fs::path next = dir.path / "prog.new";
    // The script prints its arguments without its own name, so the restart shows as "new program
    // --restarted".
    std::ofstream(next) << "#!/bin/sh\necho \"new program $*\"\n";
    // Without the execute permission the exec would fail.
    fs::permissions(next, fs::perms::owner_all);
    // The name now leads to the script, while the running process keeps the old file. A restart
    // through /proc/self/exe would start the old program again.
    fs::rename(next, program);

    auto trigger = spawn(dir.path, "second", "/usr/bin/cindral-desktop|restart");
    EXPECT_EQ(trigger->wait(), 0);
    EXPECT_TRUE(primary->line().ends_with("|restart"));
    EXPECT_EQ(primary->line(), "new program --restarted");
}

// ---- In-process: what the listener refuses. --------------------------------------------------

struct Inbox {
    // Guards messages, which the listening thread fills and the test thread empties.
    std::mutex m;
    std::condition_variable cv;
    std::deque<platform::InstanceMessage> messages;
    platform::InstanceMessage next() {
        std::unique_lock lock(m);
        // The condition covers a message that came before the wait as well as a spurious wake-up.
        // There is no deadline.
        cv.wait(lock, [&] { return !messages.empty(); });
        auto msg = std::move(messages.front());
        messages.pop_front();
        return msg;
    }
};

// The caller closes the descriptor. The path must fit into sun_path, as strcpy does not check its
// length.
int connect_raw(const fs::path& sock) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return s;
}

TEST(SingleInstance, OversizedAndSilentSendersAreDroppedAndLaterLaunchesStillArrive) {
    TempDir dir;
    auto* inbox = new Inbox();  // the listening thread outlives this test
    platform::SingleInstanceOptions o;
    o.dir = dir.path;
    o.name = "test.instance";
    // Short, so that the silent sender below is dropped soon.
    o.io_timeout = std::chrono::milliseconds(50);
    o.max_message = 1024;
    ASSERT_EQ(platform::acquire_single_instance(o, {"self"}, [inbox](platform::InstanceMessage m) {
                  std::lock_guard lock(inbox->m);
                  inbox->messages.push_back(std::move(m));
                  inbox->cv.notify_all();
              }),
              platform::InstanceRole::primary);
    const fs::path sock = dir.path / "test.instance.sock";
    EXPECT_EQ(fs::status(sock).permissions() & fs::perms::others_all, fs::perms::none);

    // Announces more than the cap: refused without reading on.
    int big = connect_raw(sock);
    // Announces 1073741824 bytes against a cap of 1024.
    uint32_t huge = 1u << 30;
    ASSERT_EQ(::write(big, &huge, sizeof huge), static_cast<ssize_t>(sizeof huge));
    // Says nothing at all: dropped after the time-out.
    int silent = connect_raw(sock);
    // Ends without its NUL terminator: malformed.
    int bad = connect_raw(sock);
    // The length matches the three bytes that follow, so the missing NUL is the only thing wrong.
    uint32_t three = 3;
    ASSERT_EQ(::write(bad, &three, sizeof three), static_cast<ssize_t>(sizeof three));
    ASSERT_EQ(::write(bad, "abc", 3), 3);

    platform::SingleInstanceOptions second = o;
    second.io_timeout = std::chrono::seconds(10);  // waits out the listener's drops
    // Both launches run in this process, so the lock must also refuse a second acquire by the
    // process that holds it.
    EXPECT_EQ(platform::acquire_single_instance(second, {"prog", "--flag"}, [](platform::InstanceMessage) {}),
              platform::InstanceRole::handed_over);
    auto msg = inbox->next();
    EXPECT_EQ(msg.args, (std::vector<std::string>{"prog", "--flag"}));
    {
        std::lock_guard lock(inbox->m);
        // None of the three bad connections, all made before the valid one, may have left a
        // message.
        EXPECT_TRUE(inbox->messages.empty());
    }
    ::close(big);
    ::close(silent);
    ::close(bad);
}

TEST(SingleInstance, NoUsableFolderMeansRunningAlone) {
    platform::SingleInstanceOptions o;
    // No folder can be created under /proc, not even by root.
    o.dir = "/proc/no-such-folder";
    // Any wait between attempts takes no real time.
    o.sleep = [](std::chrono::milliseconds) {};
    EXPECT_EQ(platform::acquire_single_instance(o, {"prog"}, [](platform::InstanceMessage) {}),
              platform::InstanceRole::alone);
}

TEST(SingleInstance, DescriptorsAreMarkedCloseOnExec) {
    int fd = ::dup(0);  // dup clears FD_CLOEXEC
    // Descriptors 0 to 2 must be open already, otherwise dup would return one of them and the
    // check on the standard streams would clash with this one.
    ASSERT_GE(fd, 3);
    // Shows that the flag is clear beforehand, so the later check proves that the call set it.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    platform::close_descriptors_on_exec();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(0, F_GETFD) & FD_CLOEXEC, 0);  // standard streams stay
    ::close(fd);
}

}  // namespace
