// Paged listings against a server that never ends them: empty pages with a fresh cursor each time.
// The read stops after the pages its item cap allows (plus a few) and ends the run as incomplete.
#include <gtest/gtest.h>

#include "graphics_fixture.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;

namespace {

class CatalogPages : public test_support::SyncTest {};
class GraphicsPages : public test_support::GraphicsTest {};

}  // namespace

TEST_F(CatalogPages, AnEndlessCatalogEndsTheRunAsIncompleteAfterABoundedNumberOfPages) {
    connect();
    put_font("Mine.ttf", "mine");
    server.set_endless_pages(true);

    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "The server returned an incomplete font catalog. No fonts were removed.");
    // 50,000 fonts in pages of 500, and ten pages of slack.
    EXPECT_EQ(server.request_counts()["fonts.page"], 110u);
    EXPECT_EQ(server.request_counts()["devices.check-in"], 0u);
    EXPECT_EQ(font_files().size(), 1u);
}

TEST_F(GraphicsPages, AnEndlessListingEndsTheRunAsIncompleteAfterABoundedNumberOfPages) {
    put("My Uploads/Star.svg", "<svg/>");
    server.set_endless_pages(true);

    auto out = try_run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, graphics::LIBRARY_INCOMPLETE);
    // 100,000 graphics in pages of 500, and ten pages of slack.
    EXPECT_EQ(server.requests("/api/sync/v1/graphics").size(), 210u);
    EXPECT_EQ(local().size(), 1u);
    EXPECT_FALSE(fs::exists(data / "graphics-state.json"));
}
