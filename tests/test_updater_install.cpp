// The install against the fake service over HTTPS: the gate, the streamed download and its
// progress, the signature check, the replacement of the program file and the restart; after
// every failure the program file is unchanged and nothing is left beside it.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <future>

#include <nlohmann/json.hpp>

#include "updater_fixture.h"

using namespace test_support;

namespace {

// Runs updater::install() against the fake server and judges it from outside: by its result, the
// program file, the sync gate, the published events, the log and the requests the server saw. A
// test offers a signed package, bends one condition, installs, and compares those traces. Failing
// packages share one table and one helper that asks for the full set of clean-failure signs, while
// progress() turns the published events back into payloads. The gate, the updater state, limits_
// and the server's faults are shared, so a test that installs more than once has to reset what an
// earlier install left behind.
class UpdaterInstall : public UpdaterTest {
protected:
    // The filler is 307200 bytes, far above the 1000-byte limit and the 1000-byte cut used by the
    // failing cases. Tests also patch its first bytes as an ELF header, so it has to begin with
    // one.
    const std::string package_ = program_bytes(std::string(300 * 1024, 'n') + "new program\n");

    // The package with the header's bytes at `offset` changed.
    std::string package_with(std::size_t offset, std::string_view bytes) const {
        // Works on a copy, so package_ stays as the reference. As many bytes are written as are
        // taken out, which keeps every other offset in place as long as offset plus length lies
        // inside the package.
        std::string p = package_;
        p.replace(offset, bytes.size(), bytes);
        return p;
    }

    // The install failed cleanly: recorded, announced, the program untouched, the gate free.
    void expect_clean_failure(const util::Status<std::string>& result, std::string_view error_prefix) {
        // An ASSERT in a helper returns from the helper only; the calling test goes on. It stands
        // first because the checks below read result.error().
        ASSERT_FALSE(result.ok());
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. A longer message with more detail after the prefix still passes.
        EXPECT_EQ(result.error().rfind(error_prefix, 0), 0u) << result.error();
        EXPECT_EQ(read_file(program_), OLD_PROGRAM);
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        EXPECT_FALSE(sync_engine::SYNCING.load());
        // The helper covers failures before the restart. One that happens in the restart itself
        // has a count of 1 and needs its own checks.
        EXPECT_EQ(restart_->count, 0);
        auto s = updater::status();
        EXPECT_FALSE(s.installing);
        EXPECT_EQ(s.error, result.error());
        EXPECT_TRUE(s.available) << "a failed install keeps the update for another try";
        EXPECT_TRUE(logged("Update install failed: " + result.error()));
        auto names = event_names();
        // Two events announce the start and two announce the end, with any progress between them.
        // The bound also keeps the index size() - 2 below from wrapping around.
        ASSERT_GE(names.size(), 4u);
        EXPECT_EQ(names.back(), "state-changed");
        // The event before the last one carries the status as JSON, and it must equal what
        // status() reports now, so listeners and callers see the same failure.
        EXPECT_EQ(events()[names.size() - 2].payload, s.to_json());
    }

    std::vector<updater::ProgressPayload> progress() {
        std::vector<updater::ProgressPayload> out;
        for (auto& e : events()) {
            // State events share the same list and have other payloads, so they are passed over;
            // the order of the remaining pieces is kept.
            if (e.name != "update-progress") continue;
            auto j = nlohmann::json::parse(e.payload);
            updater::ProgressPayload p;
            p.downloaded = j["downloaded"];
            // A JSON null leaves the optional unset, which keeps an unknown size apart from a size
            // of 0. Converting null to a number would throw.
            if (!j["total"].is_null()) p.total = j["total"].get<std::uint64_t>();
            out.push_back(p);
        }
        return out;
    }
};

TEST_F(UpdaterInstall, ReplacesTheProgramAndRestartsHoldingTheGate) {
    offer(package_, key_);
    auto result = updater::install();
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(restart_->count, 1);
    // The fake restart returns where a real exec would not, so the test can look at what was true
    // at the moment of the restart and again after install() came back.
    EXPECT_TRUE(restart_->gate_held) << "no sync may start before the exec";
    EXPECT_EQ(restart_->program, package_);
    EXPECT_TRUE(sync_engine::SYNCING.load()) << "the gate stays taken through the exec";
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits as well, so the mode has to be exactly
    // 0755 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(leftovers().empty());

    auto s = updater::status();
    // Success does not clear the flag: the process is expected to be replaced, and a new install
    // must not begin before that.
    EXPECT_TRUE(s.installing);
    EXPECT_FALSE(s.error);

    auto downloads = server_->requests("/downloads/*");
    // One request means that the package was fetched once, with no retry; the redirect test below
    // expects two.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");

    // installing announced, then one event per piece with a growing count and the declared total.
    auto names = event_names();
    // Two announcements and at least one piece of progress.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "update-state-changed");
    EXPECT_NE(events()[0].payload.find(R"("installing":true)"), std::string::npos);
    EXPECT_EQ(names[1], "state-changed");
    auto pieces = progress();
    ASSERT_FALSE(pieces.empty());
    // Everything after the first two events is progress, so a successful install publishes no
    // closing state event before the restart.
    EXPECT_EQ(pieces.size(), names.size() - 2);
    std::uint64_t last = 0;
    for (auto& p : pieces) {
        // Starting from 0, strict growth refuses a repeated count and also a first event that
        // reports nothing downloaded.
        EXPECT_GT(p.downloaded, last);
        EXPECT_EQ(p.total, package_.size());
        last = p.downloaded;
    }
    EXPECT_EQ(last, package_.size());

    // The three lines, in order.
    std::vector<std::size_t> at;
    // Takes the index of the first log line holding each text. A missing text adds no index, so
    // the size check stops the test before at[0] to at[2] are read.
    auto lines = log_lines();
    for (std::string_view text : {"Installing update 0.3.1.", "Update downloaded; installing.", "Update installed; restarting."})
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) {
                at.push_back(i);
                break;
            }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_LT(at[0], at[1]);
    EXPECT_LT(at[1], at[2]);
}

TEST_F(UpdaterInstall, FollowsHttpsRedirectsToThePackage) {
    offer(package_, key_);
    std::string mirror = server_->add_package("mirror", package_);
    // The fault names the exact path, not the wildcard: the mirror is also served under
    // /downloads/, as the count of two requests below shows, and must not be redirected itself.
    server_->fault(fake::Fault::on("GET", "/downloads/cindral-desktop-0.3.1").redirect(302, mirror));
    auto result = updater::install();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(program_), package_);
    EXPECT_EQ(server_->requests("/downloads/*").size(), 2u);
}

TEST_F(UpdaterInstall, WithoutContentLengthTheTotalIsNull) {
    server_->set_packages_chunked(true);
    offer(package_, key_);
    ASSERT_TRUE(updater::install().ok());
    auto pieces = progress();
    ASSERT_FALSE(pieces.empty());
    // A total of 0 would be a set optional and fail here; the size has to be reported as unknown,
    // while the counts still reach the full package size.
    for (auto& p : pieces) EXPECT_FALSE(p.total);
    EXPECT_EQ(pieces.back().downloaded, package_.size());
    EXPECT_EQ(read_file(program_), package_);
}

TEST_F(UpdaterInstall, BadPackagesLeaveTheProgramAlone) {
    SigningKey stranger;
    fake::Cindral plain;
    const std::string prefix = "The update could not be installed: ";
    struct Case {
        std::string name;
        // Runs inside the loop, after the resets. The loop has by then applied default limits, so
        // a case that changes limits_ calls use_environment() and enable() again before its offer.
        std::function<void()> arrange;
        std::string error;  // after the prefix; empty: any
    } cases[] = {
        {"tampered",
         [&] {
             offer(package_, key_);
             // Serves the same name with one byte more, so the signature made for package_ no
             // longer fits the bytes that arrive.
             server_->add_package("cindral-desktop-0.3.1", package_ + "!");
         },
         "The update package does not match its signature."},
        {"another key", [&] { offer(package_, stranger); }, "The update was signed with a different key."},
        // The manifest is not signed: only the signature's trusted comment says what a package is.
        {"an older release offered as newer",
         [&] { offer(package_, key_, release_comment("0.2.0"), "9.9.9"); },
         "its signature is for another version."},
        {"another platform's package",
         [&] { offer(package_, key_, "cindral-desktop 0.3.1 linux-riscv64"); },
         "its signature is for another version."},
        {"a comment that names no release",
         [&] { offer(package_, key_, "timestamp:1767225600\tfile:cindral-desktop"); },
         "its signature is for another version."},
        {"signed but not a program", [&] { offer("#!/bin/sh\necho signed script\n", key_); },
         "its package is not a program for this computer."},
        {"a program for another machine",
         [&] {
             std::uint16_t machine;
             // In an ELF header the type is the two bytes at offset 16 and the machine the two
             // bytes at 18. memcpy reads them without needing an aligned address.
             std::memcpy(&machine, package_.data() + 18, 2);
             // The result differs from the package's own machine in every case: x86-64 becomes
             // AArch64, and anything else becomes x86-64.
             std::uint16_t other = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
             // The changed bytes are signed with the right key, so the signature check passes and
             // only the check of the program header can refuse them.
             offer(package_with(18, std::string_view(reinterpret_cast<const char*>(&other), 2)), key_);
         },
         "its package is not a program for this computer."},
        {"a program of the other word size",
         [&] { offer(package_with(EI_CLASS, package_[EI_CLASS] == ELFCLASS64 ? "\x01" : "\x02"), key_); },
         "its package is not a program for this computer."},
        {"an object file, not a program",
         [&] {
             // Only the type changes; word size and machine still fit this computer, so the
             // refusal has to come from the type.
             std::uint16_t rel = ET_REL;
             offer(package_with(16, std::string_view(reinterpret_cast<const char*>(&rel), 2)), key_);
         },
         "its package is not a program for this computer."},
        {"only the start of a header", [&] { offer(package_.substr(0, 10), key_); },
         "its package is not a program for this computer."},
        {"truncated",
         [&] {
             offer(package_, key_);
             // The expected text for this case is empty, so only the common prefix of the message
             // is compared; the other clean-failure checks apply in full.
             server_->fault(fake::Fault::on("GET", "/downloads/*").cut_body(package_, 1000));
         },
         ""},
        {"missing",
         [&] {
             offer(package_, key_);
             server_->fault(fake::Fault::on("GET", "/downloads/*").status(404, "nope", "text/plain"));
         },
         "`Download request failed with status: 404 Not Found`"},
        {"redirected to http",
         [&] {
             // A live plain-http server holds the same package: only the https rule can refuse it.
             offer(package_, key_);
             // The target is remembered by the plain server, and the check after the loop proves
             // that it was never asked.
             server_->fault(fake::Fault::on("GET", "/downloads/*")
                                .redirect(302, plain.add_package("cindral-desktop-0.3.1", package_)));
         },
         "The update server redirected to an address that is not https."},
        {"stalled",
         [&] {
             // One second of slow transfer is allowed against a reply delayed by 60, so the limit
             // has to end the transfer long before the server answers.
             limits_.low_speed_time = std::chrono::seconds(1);
             use_environment();
             enable();
             offer(package_, key_);
             server_->fault(fake::Fault::on("GET", "/downloads/*").delay(std::chrono::seconds(60)));
         },
         ""},
        {"declared too large",
         [&] {
             // The server declares the length here, so the size is known before the body is read.
             limits_.max_package = 1000;
             use_environment();
             enable();
             offer(package_, key_);
         },
         "The update package is larger than the supported size."},
        {"too large without a length",
         [&] {
             limits_.max_package = 1000;
             use_environment();
             enable();
             // Without a declared length, the limit can be noticed only by counting the bytes as
             // they arrive.
             server_->set_packages_chunked(true);
             offer(package_, key_);
         },
         "The update package is larger than the supported size."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that wrongly installed must not fail the cases after it.
        write_file(program_, OLD_PROGRAM);
        // A successful install leaves the gate taken. Left that way, the next case would wait for
        // a sync that does not exist and fail with the wrong error.
        sync_engine::SYNCING.store(false);
        restart_->count = 0;
        // Has to come before use_environment(), or the 1000-byte or one-second limit of an earlier
        // case would carry over into this one.
        limits_ = updater::Limits{};
        use_environment();
        enable();
        server_->clear_faults();
        server_->set_packages_chunked(false);
        c.arrange();
        auto result = updater::install();
        expect_clean_failure(result, prefix + c.error);
        // The slow-transfer limit ends a stall, not the test's own patience.
        if (c.name == "stalled") {
            EXPECT_NE(result.error().find("too slow"), std::string::npos) << result.error();
        }
    }
    EXPECT_TRUE(plain.requests("/downloads/*").empty()) << "nothing is fetched over plain http";
}

TEST_F(UpdaterInstall, DeclinesWithoutAnyEffect) {
    EXPECT_EQ(updater::install().error(), std::string(updater::NOTHING_TO_INSTALL));
    offer(package_, key_);
    {
        // The flag is set by hand, so no install is really running. The inner scope gives the lock
        // back before install() and check() are called.
        std::lock_guard lock(updater::STATE.lock);
        updater::STATE.state.installing = true;
    }
    EXPECT_EQ(updater::install().error(), std::string(updater::ALREADY_INSTALLING));
    // A check does not start while an install runs.
    EXPECT_TRUE(updater::check().installing);
    // Neither refusal nor the check publishes anything. The refusals are also not stored as the
    // status error, unlike a failure of an install that had begun.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(server_->requests("/downloads/*").empty());
    EXPECT_FALSE(updater::status().error);
}

TEST_F(UpdaterInstall, WaitsForARunningSyncForThirtySeconds) {
    offer(package_, key_);
    // The test holds the gate itself, in place of a sync.
    auto sync = sync_engine::SyncGate::try_take();
    ASSERT_TRUE(sync);

    // A sync longer than the wait: refused after 30 s of the fake clock, tried every 250 ms.
    auto result = updater::install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string(updater::SYNC_STILL_RUNNING));
    // 120 sleeps of 250 ms make the 30 seconds. The sleeps are counted by the fixture, so no real
    // time passes.
    EXPECT_EQ(sleeps_, 120);
    // The wait comes before the download, so a refused install costs no transfer.
    EXPECT_TRUE(server_->requests("/downloads/*").empty());
    EXPECT_TRUE(sync_engine::SYNCING.load()) << "the sync's own gate is untouched";
    auto s = updater::status();
    EXPECT_FALSE(s.installing);
    EXPECT_EQ(s.error, std::string(updater::SYNC_STILL_RUNNING));
    EXPECT_TRUE(s.available);
    EXPECT_TRUE(logged("Update install failed: A sync is still running. Try the update again in a moment."));

    // The sync ends during the next wait: the install goes on and succeeds.
    sleeps_ = 0;
    on_sleep_ = [&] {
        // The eighth sleep is 2 seconds into the wait, well inside the 30, so the next try finds
        // the gate free.
        if (sleeps_ == 8) sync->release();
    };
    ASSERT_TRUE(updater::install().ok());
    EXPECT_EQ(read_file(program_), package_);
    // The error kept from the refused try is gone once a later install succeeds.
    EXPECT_FALSE(updater::status().error);
}

TEST_F(UpdaterInstall, AFailedRestartFreesTheGate) {
    restart_->failure = "Permission denied (os error 13)";
    offer(package_, key_);
    auto result = updater::install();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("Permission denied (os error 13)"), std::string::npos);
    EXPECT_EQ(restart_->count, 1);
    EXPECT_TRUE(restart_->gate_held);
    // The restart was tried with the gate held, but since this process lives on, the gate must be
    // given back or no sync could run again.
    EXPECT_FALSE(sync_engine::SYNCING.load());
    EXPECT_FALSE(updater::status().installing);
}

TEST_F(UpdaterInstall, AFolderThatCannotBeWrittenFailsWithTheSystemsReason) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    offer(package_, key_);
    std::filesystem::permissions(root_ / "bin", std::filesystem::perms(0555));
    auto result = updater::install();
    // Restored before the first ASSERT, which could leave the test early and keep the folder
    // locked for the cleanup.
    std::filesystem::permissions(root_ / "bin", std::filesystem::perms(0755));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("Permission denied"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(program_), OLD_PROGRAM);
    // The folder is found to be unwritable before any package is requested.
    EXPECT_TRUE(server_->requests("/downloads/*").empty());
}

TEST_F(UpdaterInstall, StartRemovesOnlyItsOwnOldLeftovers) {
    const auto bin = root_ / "bin";
    auto age = [](const std::filesystem::path& p, std::chrono::minutes minutes) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - minutes.count() * 60;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        // NOFOLLOW ages the link itself, not the file it points to. Both access and modification
        // time are set, for 120 minutes to 7200 seconds ago.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    // Each kept row misses one condition: too young, another program, five characters at the end
    // where six are needed, an extra ending, no leading dot, a character that is no letter or
    // digit, a folder, a link. The ages fix removal at 61 minutes and keeping at 10, not the exact
    // limit between them.
    struct Leftover {
        std::string name;
        std::chrono::minutes age;
        bool removed;
        enum { File, Folder, Link } kind = File;
    } cases[] = {
        {".cindral-desktop.update-Ab3dE9", std::chrono::minutes(120), true},
        {".cindral-desktop.update-zz09QQ", std::chrono::minutes(61), true},
        {".cindral-desktop.update-Xy7wV6", std::chrono::minutes(10), false},  // an install still writing
        {".other-program.update-Ab3dE9", std::chrono::minutes(120), false},
        {".cindral-desktop.update-Ab3dE", std::chrono::minutes(120), false},
        {".cindral-desktop.update-Ab3dE9.keep", std::chrono::minutes(120), false},
        {"cindral-desktop.update-Ab3dE9", std::chrono::minutes(120), false},
        {".cindral-desktop.update-Ab3d-9", std::chrono::minutes(120), false},
        {".cindral-desktop.update-Folder", std::chrono::minutes(120), false, Leftover::Folder},
        {".cindral-desktop.update-Link00", std::chrono::minutes(120), false, Leftover::Link},
    };
    write_file(root_ / "elsewhere", "not beside the program");
    for (const auto& c : cases) {
        const auto path = bin / c.name;
        if (c.kind == Leftover::Folder) std::filesystem::create_directory(path);
        else if (c.kind == Leftover::Link) std::filesystem::create_symlink(root_ / "elsewhere", path);
        else write_file(path, "part of a package");
        // Comes after the creation, which would otherwise leave a fresh time on the entry.
        age(path, c.age);
    }
    // Older than every leftover, so age alone must not be enough for removal.
    age(program_, std::chrono::minutes(600));

    // Every start does it, also one whose build cannot update.
    updater::Environment env = updater::environment();
    env.public_key.clear();
    updater::use_environment(env);
    updater::init();

    auto lines = log_lines();
    for (const auto& c : cases) {
        // symlink_status looks at the link itself; following it would report on the target
        // instead.
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(bin / c.name)), c.removed) << c.name;
        const std::string line_end = "Removed an unfinished update: " + (bin / c.name).string();
        bool said = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            // Compares the end of the line, not any part of it: the path ending in Ab3dE is the
            // beginning of the removed one ending in Ab3dE9, and a plain search would count that
            // line for both. The length check keeps the subtraction from wrapping.
            return l.size() >= line_end.size() && l.compare(l.size() - line_end.size(), line_end.size(), line_end) == 0;
        });
        EXPECT_EQ(said, c.removed) << c.name;
    }
    EXPECT_EQ(read_file(program_), OLD_PROGRAM);
    EXPECT_TRUE(std::filesystem::exists(root_ / "elsewhere"));
}

TEST_F(UpdaterInstall, TrayActionShowsTheWindowAndInstalls) {
    offer(package_, key_);
    // The task runs on a pool thread that nobody joins: what it touches after telling the test is
    // owned by the task's side, so the test can end at once.
    auto shown = std::make_shared<std::promise<void>>();
    auto window_shown = shown->get_future();
    app::install_shell(app::Shell{[shown] { shown->set_value(); }, [this](std::string name, std::string payload) {
                                      // Events can arrive on the task's thread while the test
                                      // reads them, so the list is changed under its mutex.
                                      std::lock_guard lock(events_mutex_);
                                      events_.push_back({std::move(name), std::move(payload)});
                                  }});
    auto restarted = std::make_shared<std::promise<void>>();
    auto restart_seen = restarted->get_future();
    // Set before the action starts, since the task may reach the restart at any time after that. A
    // promise can be fulfilled once only, so a second restart would throw.
    restart_->then = [restarted] { restarted->set_value(); };
    updater::tray_action();
    // The times are upper bounds: each wait returns as soon as its promise is set, and a task that
    // never gets there fails the test instead of hanging it.
    ASSERT_EQ(window_shown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(restart_seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(restart_->count, 1);
    EXPECT_EQ(read_file(program_), package_);
}

}  // namespace
