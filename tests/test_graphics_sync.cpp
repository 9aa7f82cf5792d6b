// The graphics run inside whole sync runs: what the sync records in config.json from it, and the
// skipped ids going round from one run to the next.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "commands/graphics_commands.h"
#include "library/graphics.h"
#include "library/projects.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;
using fake::Fault;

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

namespace {

const std::string STAR = "<svg>star</svg>";
const std::string PAUSED = R"({"error":"Syncing is paused.","code":"sync_paused"})";

// What ends the run after Star.svg was deleted here: faults set on the service and changes made
// here before that run.
struct EndRow {
    const char* name;
    std::function<void(fake::Cindral&, const fs::path& graphics_dir)> end;
};

class DeletedHereThenTheRunEnds : public GraphicsInSync, public ::testing::WithParamInterface<EndRow> {};

}  // namespace

// The skip is stored before the graphics state forgets the graphic, so whatever ends the run
// after that, the next run neither downloads it again nor forgets that it was deleted here.
TEST_P(DeletedHereThenTheRunEnds, TheNextRunLeavesItDeleted) {
    connect();
    sync_engine::install_library_runs({.sync_graphics = graphics::sync_graphics, .sync_projects = projects::sync_projects});
    change([](config::AppConfig& c) { c.sync_projects = true; });
    const std::string star = server.add_graphic("Star", "My Uploads", STAR).id;
    server.add_graphic("Moon", "My Uploads", "<svg>moon</svg>");
    server.add_graphic("Sun", "My Uploads", "<svg>sun</svg>");
    auto first = run();
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(read_file(graphics_dir / "Star.svg"), STAR);

    fs::remove(graphics_dir / "Star.svg");
    GetParam().end(server, graphics_dir);
    ASSERT_FALSE(run().ok()) << "the run was meant to end badly";
    EXPECT_TRUE(stored().skipped_graphic_ids.contains(star));

    server.clear_faults();
    server.clear_log();
    auto next = run();
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_TRUE(server.requests("/api/sync/v1/graphics/" + star).empty()) << "Star was downloaded again";
    for (const auto& e : fs::recursive_directory_iterator(graphics_dir)) {
        if (e.is_regular_file()) {
            EXPECT_NE(read_file(e.path()), STAR) << e.path();
        }
    }
    EXPECT_TRUE(stored().skipped_graphic_ids.contains(star));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeletedHereThenTheRunEnds,
    ::testing::Values(
        EndRow{"CheckInFails",
               [](fake::Cindral& s, const fs::path&) {
                   s.fault(Fault::on("POST", "/api/sync/v1/devices/check-in").status(500, R"({"error":"Broken."})"));
               }},
        // The saved projects, beside the graphics, find syncing paused: the run ends with them.
        EndRow{"ProjectsFindSyncingPaused",
               [](fake::Cindral& s, const fs::path&) {
                   s.fault(Fault::on("GET", "/api/sync/v1/projects").status(403, PAUSED));
               }},
        // Moon renamed onto Star's name in other letter case, so that Star cannot stay tracked
        // when the rename of Sun finds syncing paused and ends the graphics run.
        EndRow{"TheMovedPassFindsSyncingPaused",
               [](fake::Cindral& s, const fs::path& dir) {
                   fs::rename(dir / "Moon.svg", dir / "star.svg");
                   fs::rename(dir / "Sun.svg", dir / "Sunny.svg");
                   for (const fake::Graphic& g : s.graphics())
                       if (g.name == "Sun") s.fault(Fault::on("PATCH", "/api/sync/v1/graphics/" + g.id).status(403, PAUSED));
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// Deleted here, then asked back while the run that stored the skip goes on to its check-in: the
// run's end does not store the skip again, and the next run downloads the graphic.
TEST_F(GraphicsInSync, ARestoreMadeWhileTheRunGoesOnStands) {
    connect();
    const std::string star = server.add_graphic("Star", "My Uploads", STAR).id;
    ASSERT_TRUE(run().ok());
    fs::remove(graphics_dir / "Star.svg");

    server.fault(Fault::on("POST", "/api/sync/v1/devices/check-in").hold());
    sync_engine::Result<sync_engine::SyncReport> deleting = util::err(error::AppError::local("not run"));
    std::thread worker([&] { deleting = run(); });
    const bool held = server.await_held();
    if (held) {
        EXPECT_EQ(stored().skipped_graphic_ids, std::set<std::string>{star});
        auto restored = commands::restore_skipped_graphics();
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->result_json, "1");
    }
    server.release_held();
    worker.join();
    ASSERT_TRUE(held) << "the run never reached its check-in";
    ASSERT_TRUE(deleting.ok()) << deleting.error().message;
    EXPECT_TRUE(stored().skipped_graphic_ids.empty()) << "the run's end undid the restore";

    server.clear_faults();
    auto next = run();
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(read_file(graphics_dir / "Star.svg"), STAR);
    EXPECT_TRUE(stored().skipped_graphic_ids.empty());
    EXPECT_TRUE(stored().restored_graphic_ids.empty());
}
