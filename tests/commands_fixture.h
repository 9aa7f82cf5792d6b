#pragma once
// A computer for command tests: the connection fixture, plus services that record the frame's
// follow-up effects in order, and an opener that records what would have been opened.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commands/frame.h"
#include "connection_fixture.h"
#include "platform/opener.h"

namespace commands {
inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "refused ") << a.text; }
}  // namespace commands

namespace test_support {

// What the commands asked of the scheduler, the window and the login item, in order.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> opened;
    bool login_item = false;
    std::string login_failure;  // set: the facility refuses with this text

    void note(std::string what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

class CommandTest : public ComputerTest {
protected:
    void SetUp() override {
        ComputerTest::SetUp();
        commands::PAIRING_POLL_FAILURES.store(0);
        install(commands::Services{});
        platform::use_opener(platform::Opener{
            [r = recorder](const std::string& uri) -> util::Status<> {
                std::lock_guard lock(r->mutex);
                r->opened.push_back(uri);
                return {};
            },
            [r = recorder](const std::filesystem::path& p) -> util::Status<> {
                std::lock_guard lock(r->mutex);
                r->opened.push_back("reveal " + p.string());
                return {};
            }});
    }
    void TearDown() override {
        commands::install_services(commands::production_services());
        platform::use_opener(platform::desktop_opener());
        ComputerTest::TearDown();
    }

    // Installs recording services; `base` supplies what the test wants to answer itself.
    void install(commands::Services base) {
        auto r = recorder;
        if (!base.announce) base.announce = [r] { r->note("announce"); };
        if (!base.request_sync)
            base.request_sync = [r](commands::SyncKind k) {
                r->note(k == commands::SyncKind::Manual ? "sync manual" : "sync watcher");
            };
        if (!base.request_poll) base.request_poll = [r] { r->note("feed poll"); };
        if (!base.launch_at_login_enabled)
            base.launch_at_login_enabled = [r] {
                std::lock_guard lock(r->mutex);
                return r->login_item;
            };
        if (!base.set_launch_at_login)
            base.set_launch_at_login = [r](bool on) -> util::Status<> {
                std::lock_guard lock(r->mutex);
                if (!r->login_failure.empty()) return util::err("Could not change launch at login: " + r->login_failure);
                r->login_item = on;
                r->calls.push_back(on ? "login on" : "login off");
                return {};
            };
        if (!base.apply_default_launch_at_login) base.apply_default_launch_at_login = [r] { r->note("login default"); };
        commands::install_services(std::move(base));
    }

    // One command through the frame, on this thread.
    commands::Answer run(std::string_view name, std::string_view args = "{}") {
        const commands::Command* c = commands::find(name);
        EXPECT_NE(c, nullptr) << name;
        if (!c) return {};
        return c->handler ? commands::execute(*c, args) : commands::Answer{};
    }
    static commands::Answer ok(std::string json) { return {true, std::move(json)}; }
    static commands::Answer refused(std::string sentence) { return {false, std::move(sentence)}; }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

}  // namespace test_support

#include <fstream>

#include "font_builder.h"
#include "util/hashing.h"

namespace test_support {

// A command test with a user font folder of its own (CDV_USER_FONT_DIR) to put tiny fonts into.
class FontFolderTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        fonts_dir = std::filesystem::path(std::getenv("CDV_DESKTOP_DATA_DIR")).parent_path() / "fonts";
        std::filesystem::create_directories(fonts_dir);
        ::setenv("CDV_USER_FONT_DIR", fonts_dir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CDV_USER_FONT_DIR");
        CommandTest::TearDown();
    }
    // Writes a one-face font named `family` and returns its SHA-256.
    std::string add_font(const std::string& file, std::u16string_view family) {
        std::string bytes = font_builder::font(font_builder::names_of(family, u"Regular"));
        std::ofstream(fonts_dir / file, std::ios::binary) << bytes;
        return util::sha256_hex(bytes);
    }
    std::filesystem::path fonts_dir;
};

}  // namespace test_support
