// The upload phase records each upload at once without rewriting config.json per font: every
// upload is in the stored state when its "uploaded" event comes, and config.json is replaced once
// for the whole phase (counted through inotify, read after every upload, since the kernel folds
// identical unread events into one).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "font_builder.h"
#include "sync_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class UploadBatches : public test_support::SyncTest {
protected:
    void TearDown() override {
        if (inotify_ >= 0) ::close(inotify_);
        SyncTest::TearDown();
    }
    // Starts counting the times config.json is replaced.
    void watch_config() {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify_, 0);
        ASSERT_GE(::inotify_add_watch(inotify_, config::app_data_dir()->c_str(), IN_MOVED_TO), 0);
    }
    // Replacements of config.json since the last call.
    std::size_t config_writes() {
        std::size_t count = 0;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(inotify_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && std::string_view(e->name) == "config.json") ++count;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count;
    }

    int inotify_ = -1;
};

}  // namespace

TEST_F(UploadBatches, EachUploadIsRecordedAtOnceAndConfigIsWrittenOnceAtTheEndOfThePhase) {
    connect();
    change([](config::AppConfig& c) { c.sync_all_fonts = true; });
    fs::create_directories(font_dir);
    constexpr int FONTS = 60;
    for (int i = 0; i < FONTS; ++i) {
        std::u16string family = u"Batch ";
        for (char c : std::to_string(i)) family += static_cast<char16_t>(c);
        std::ofstream(font_dir / ("Batch" + std::to_string(i) + ".ttf"), std::ios::binary)
            << font_builder::font(font_builder::names_of(family, u"Regular"));
    }
    watch_config();

    std::size_t writes_in_phase = 0, unrecorded = 0;
    std::set<std::string> recorded_at_phase_end;
    auto observer = [&](const sync_engine::SyncEvent& e) {
        using E = sync_engine::SyncEvent;
        if (auto* f = std::get_if<E::Font>(&e.value); f && f->progress.status == sync_engine::FontStatus::Uploaded) {
            writes_in_phase += config_writes();
            auto c = stored();
            if (!c.remote_font_hashes.count(f->progress.sha256) || c.selected_local_font_hashes.count(f->progress.sha256))
                ++unrecorded;
            writes_in_phase += config_writes();  // the read above writes nothing
        }
        if (auto* p = std::get_if<E::Progress>(&e.value)) {
            if (p->phase == "scanning") config_writes();
            if (p->phase == "checking") {
                writes_in_phase += config_writes();
                recorded_at_phase_end = stored().remote_font_hashes;
            }
        }
    };
    auto result = sync_engine::run_sync_observed(sync_engine::SyncTrigger::Manual, observer);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->uploaded, static_cast<std::uint64_t>(FONTS));
    EXPECT_EQ(unrecorded, 0u) << "uploads not in the stored state when reported";
    EXPECT_EQ(writes_in_phase, 1u);
    EXPECT_EQ(recorded_at_phase_end.size(), static_cast<std::size_t>(FONTS));
    EXPECT_FALSE(fs::exists(*config::app_data_dir() / "uploaded-fonts.journal")) << "folded at the end of the phase";
}
