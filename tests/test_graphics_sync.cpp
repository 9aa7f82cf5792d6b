// The graphics run inside whole sync runs: what the sync records in config.json from it, and the
// skipped ids going round from one run to the next.
#include <gtest/gtest.h>

#include "library/graphics.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;

namespace {

class GraphicsInSync : public test_support::SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        graphics::reset_caches();
        sync_engine::install_library_runs({.sync_graphics = graphics::sync_graphics, .sync_projects = nullptr});
        change([](config::AppConfig& c) { c.sync_graphics = true; });
    }
    void put(const std::string& rel, const std::string& bytes) {
        fs::create_directories((graphics_dir / rel).parent_path());
        std::ofstream(graphics_dir / rel, std::ios::binary) << bytes;
    }
};

}  // namespace

TEST_F(GraphicsInSync, RunsRecordCountsSkippedIdsAndProblems) {
    connect();
    auto star = server.add_graphic("Star", "My Uploads", "<svg>star</svg>");
    put("Mine.svg", "<svg>mine</svg>");
    put("Big.svg", std::string(10'000'001, 'x'));

    auto first = run();
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->graphics);
    EXPECT_EQ(first->graphics->uploaded, 1u);
    EXPECT_EQ(first->graphics->downloaded, 1u);
    EXPECT_EQ(first->graphics->failed, 1u);
    EXPECT_EQ(read_file(graphics_dir / "Star.svg"), "<svg>star</svg>");
    auto c = stored();
    EXPECT_EQ(c.remote_graphic_count, 1u);  // as listed at the start of the run
    ASSERT_EQ(c.recent_graphic_errors.size(), 1u);
    EXPECT_EQ(c.recent_graphic_errors[0].file_name, "Big.svg");

    // Deleted here: remembered in config.json, and the next sync does not fetch it again.
    fs::remove(graphics_dir / "Star.svg");
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(stored().skipped_graphic_ids, std::set<std::string>{star.id});
    server.clear_log();
    auto third = run();
    ASSERT_TRUE(third.ok());
    EXPECT_FALSE(fs::exists(graphics_dir / "Star.svg"));
    for (const auto& r : server.requests("/api/sync/v1/graphics/*")) EXPECT_NE(r.method, "GET") << r.path;
    EXPECT_EQ(third->graphics->downloaded, 0u);
}
