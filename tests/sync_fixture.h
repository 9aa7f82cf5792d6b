#pragma once
// A paired computer ready for whole sync runs against the fake service: its own user font,
// graphics and projects folders, a clock, sleeper and jitter source under the test's control, no
// graphics or projects runs unless a test installs them, and font files that the font engine
// loads (copies of a system font, each made distinct by a trailer the engine ignores).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "sync/sync.h"

namespace test_support {

namespace fs = std::filesystem;

// A real font; Debian's fonts-dejavu-core (installed by scripts/setup).
inline const fs::path BASE_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The bytes of a loadable font, different for every tag.
inline std::string font_bytes(std::string_view tag) {
    static const std::string base = [] {
        std::ifstream in(BASE_FONT, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return base + "\ncdv-test-trailer:" + std::string(tag);
}

// Every event of a run, as plain values.
struct Recorded {
    std::vector<std::string> kinds;  // "started", "progress:<phase>", "font:<status>", "finished"
    std::vector<sync_engine::FontProgress> fonts;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> progress;
    bool syncing_at_finish = true;

    sync_engine::SyncObserver observer() {
        return [this](const sync_engine::SyncEvent& e) {
            using E = sync_engine::SyncEvent;
            if (std::holds_alternative<E::Started>(e.value)) kinds.push_back("started");
            if (auto* p = std::get_if<E::Progress>(&e.value)) {
                kinds.push_back("progress:" + std::string(p->phase));
                progress.emplace_back(std::string(p->phase), p->done, p->total);
            }
            if (auto* f = std::get_if<E::Font>(&e.value)) {
                kinds.push_back("font:" + std::string(sync_engine::font_status_text(f->progress.status)));
                fonts.push_back(f->progress);
            }
            if (std::holds_alternative<E::Finished>(e.value)) {
                kinds.push_back("finished");
                syncing_at_finish = sync_engine::SYNCING.load();
            }
        };
    }
};

class SyncTest : public ComputerTest {
protected:
    void SetUp() override {
        ComputerTest::SetUp();
        char tmpl[] = "/tmp/cindral-sync-XXXXXX";
        dirs_ = fs::path(::mkdtemp(tmpl));
        font_dir = dirs_ / "fonts";
        graphics_dir = dirs_ / "Cindral";
        projects_dir = dirs_ / "Cindral Projects";
        ::setenv("CDV_USER_FONT_DIR", font_dir.c_str(), 1);
        ::setenv("CDV_GRAPHICS_DIR", graphics_dir.c_str(), 1);
        ::setenv("CDV_PROJECTS_DIR", projects_dir.c_str(), 1);
        namespace hooks = sync_engine::test_hooks;
        hooks::set_clock([this] { return clock; });
        hooks::set_sleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
        hooks::set_jitter([this] { return jitter; });
        sync_engine::install_library_runs({});
        change([](config::AppConfig& c) {
            c.sync_graphics = false;
            c.sync_projects = false;
        });
    }
    void TearDown() override {
        namespace hooks = sync_engine::test_hooks;
        hooks::set_clock({});
        hooks::set_sleeper({});
        hooks::set_jitter({});
        sync_engine::install_library_runs({});
        ::unsetenv("CDV_USER_FONT_DIR");
        ::unsetenv("CDV_GRAPHICS_DIR");
        ::unsetenv("CDV_PROJECTS_DIR");
        fs::remove_all(dirs_);
        ComputerTest::TearDown();
    }

    // A font file in the user font folder; returns its SHA-256.
    std::string put_font(const std::string& name, std::string_view tag) {
        fs::create_directories(font_dir);
        std::string bytes = font_bytes(tag);
        std::ofstream(font_dir / name, std::ios::binary) << bytes;
        return fake::sha256_hex(bytes);
    }
    // The non-hidden files of the user font folder, by name.
    std::map<std::string, std::string> font_files() {
        std::map<std::string, std::string> out;
        if (!fs::exists(font_dir)) return out;
        for (const auto& e : fs::directory_iterator(font_dir)) {
            std::string name = e.path().filename().string();
            if (name.empty() || name[0] == '.') continue;
            out[name] = read_file(e.path());
        }
        return out;
    }
    std::vector<config::ManagedFont> manifest() {
        auto m = config::load_manifest();
        EXPECT_TRUE(m.ok());
        return m.ok() ? *m : std::vector<config::ManagedFont>{};
    }

    sync_engine::Result<sync_engine::SyncReport> run(sync_engine::SyncTrigger trigger = sync_engine::SyncTrigger::Manual) {
        events = Recorded{};
        return sync_engine::run_sync_observed(trigger, events.observer());
    }

    fs::path font_dir, graphics_dir, projects_dir;
    util::TimePoint clock = util::parse_rfc3339("2026-03-01T10:00:00Z").value();
    std::uint32_t jitter = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    Recorded events;

private:
    fs::path dirs_;
};

}  // namespace test_support
