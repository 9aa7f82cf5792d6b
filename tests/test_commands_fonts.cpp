// The Fonts view's commands: the hash check, the local-font check, the selection rules and the
// plan limit, favourites, syncAllFonts and removal from the catalog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/remote.h"
#include "commands/font_commands.h"
#include "commands_fixture.h"

using commands::FontSelectionResult;

namespace {

class FontCommands : public test_support::FontFolderTest {
protected:
    // The caller passes the flag's key, so one helper builds the arguments of both commands:
    // "selected" for set_font_sync_selection and "favorite" for set_font_favorite. Going through
    // the JSON library also escapes whatever bytes a malformed hash holds.
    std::string args(const std::string& sha, std::string_view flag, bool value) {
        return nlohmann::json{{"sha256", sha}, {std::string(flag), value}}.dump();
    }
};

// Repeats one character 64 times, the length of a SHA-256 in hex. The character must be a digit or
// a lower-case letter from a to f for the result to pass the commands' form check.
std::string hash(char c) { return std::string(64, c); }

}  // namespace

// The selection rules on a record, one tick or untick at a time.
TEST(FontSelection, RulesTable) {
    const std::string a = hash('a'), b = hash('b'), c = hash('c'), d = hash('d'), r = hash('e');
    // Each call builds a new record, so a group of checks can start again from the same numbers: 2
    // selected and 7 in the catalog make 9 of the 10 allowed. The hash r stands in the catalog
    // only, a and b in the selection only.
    auto base = [&] {
        config::AppConfig cfg;
        cfg.entitlements.tier = "free";
        cfg.entitlements.max_fonts = 10;
        cfg.remote_font_count = 7;
        cfg.remote_font_hashes = {r};
        cfg.selected_local_font_hashes = {a, b};
        return cfg;
    };
    const std::string limit =
        "Your free plan can keep up to 10 fonts in Cindral. Uncheck another pending font or remove one from your "
        "online catalog first.";

    // 2 pending + 7 in the catalog: a third is accepted, a fourth refused.
    auto cfg = base();
    // The first number of the result counts the local selection alone, the second is the plan's
    // maximum. The limit itself is tested on the sum: 3 selected + 7 in the catalog = 10, which is
    // just allowed.
    EXPECT_EQ(*commands::apply_font_selection(cfg, c, true), (FontSelectionResult{3, 10}));
    // The record is now full at 3 + 7, and d carries an exclusion from before. The next tick has
    // two effects to tell apart: it lifts the exclusion, then fails on the limit.
    cfg.excluded_local_font_hashes = {d};
    EXPECT_EQ(commands::apply_font_selection(cfg, d, true).error(), limit);
    EXPECT_FALSE(cfg.selected_local_font_hashes.contains(d));
    EXPECT_FALSE(cfg.excluded_local_font_hashes.contains(d));  // the lifted exclusion stays
    // Ticking one already selected adds nothing and is never refused.
    EXPECT_EQ(*commands::apply_font_selection(cfg, a, true), (FontSelectionResult{3, 10}));

    // A font in the catalog is neither selected nor deselected.
    cfg = base();
    EXPECT_EQ(*commands::apply_font_selection(cfg, r, false), (FontSelectionResult{2, 10}));
    EXPECT_EQ(*commands::apply_font_selection(cfg, r, true), (FontSelectionResult{2, 10}));
    // Comparing the whole record shows that neither call touched the selection, the exclusions or
    // the catalog fields, where the two results alone would show only the count.
    EXPECT_EQ(cfg, base());

    // Default plan (no fonts) with syncAllFonts off: every new tick refused.
    config::AppConfig none;
    // The default record allows 0 fonts, so even the first tick is over the limit: 0 + 1 > 0.
    EXPECT_FALSE(commands::apply_font_selection(none, a, true).ok());
    // With syncAllFonts on a tick only lifts the exclusion; an untick excludes even a font never selected.
    none.sync_all_fonts = true;
    none.excluded_local_font_hashes = {a};
    // The same plan of 0 fonts refuses nothing here, because with syncAllFonts on the tick adds no
    // entry to the selection. The count therefore stays 0 as well.
    EXPECT_EQ(*commands::apply_font_selection(none, a, true), (FontSelectionResult{0, 0}));
    EXPECT_TRUE(none.excluded_local_font_hashes.empty());
    EXPECT_EQ(*commands::apply_font_selection(none, b, false), (FontSelectionResult{0, 0}));
    EXPECT_EQ(none.excluded_local_font_hashes, std::set<std::string>{b});
    // With it off an untick leaves the exclusions alone.
    cfg = base();
    cfg.excluded_local_font_hashes = {d};
    // The selection was {a, b}, so taking a away leaves 1. The exclusion of d, set just before,
    // must come through unchanged, and a must not join it.
    EXPECT_EQ(*commands::apply_font_selection(cfg, a, false), (FontSelectionResult{1, 10}));
    EXPECT_EQ(cfg.excluded_local_font_hashes, std::set<std::string>{d});
}

// Shows the order of the checks: first the form of the hash, then whether the font is known. A
// malformed hash gets the command's own message even while the app is not connected.
TEST_F(FontCommands, HashAndLocalChecksComeFirst) {
    const std::string sha = add_font("Brisk.ttf", u"Brisk");
    std::string upper = sha;
    // The cast to unsigned char is needed because toupper is undefined for a negative char value.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A hash made of digits alone would have no upper-case form, and the checks below would then
    // use the real font's hash without noticing.
    ASSERT_NE(upper, sha);
    const std::string before = config_text();
    // Four ways to miss the form: 63 characters, 65 characters, 64 with a letter outside hex, and
    // 62 plus a two-byte UTF-8 letter. The last is 64 bytes long, so a check of the byte length
    // alone would let it through.
    for (const std::string& bad : {sha.substr(1), sha + "0", sha.substr(1) + "g", sha.substr(2) + "\xc3\xa9"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run("set_font_sync_selection", args(bad, "selected", true)),
                  refused(std::string(commands::INVALID_SELECTION)));
        EXPECT_EQ(run("set_font_favorite", args(bad, "favorite", true)), refused(std::string(commands::INVALID_FAVORITE)));
        EXPECT_EQ(run("remove_font_from_catalog", nlohmann::json{{"sha256", bad}}.dump()),
                  refused(std::string(commands::INVALID_FONT)));
    }
    // Upper case passes the form check but is no local font (comparisons are exact).
    EXPECT_EQ(run("set_font_sync_selection", args(upper, "selected", true)), refused(std::string(commands::FONT_GONE)));
    EXPECT_EQ(run("set_font_favorite", args(hash('0'), "favorite", true)), refused(std::string(commands::FONT_GONE)));
    // Removal looks in the online catalog and not at local fonts, so a well-formed hash gets past
    // the form check and stops at the missing connection. Once connected, the same hash stops at
    // the catalog lookup instead.
    EXPECT_EQ(run("remove_font_from_catalog", nlohmann::json{{"sha256", upper}}.dump()),
              refused(std::string(remote::NOT_CONNECTED)));
    connect();
    EXPECT_EQ(run("remove_font_from_catalog", nlohmann::json{{"sha256", upper}}.dump()),
              refused(std::string(remote::NOT_IN_CATALOG)));
    // Every call above was refused before any request went to the fonts address, and none of them
    // asked for a sync or announced a change.
    EXPECT_TRUE(server.requests("/api/sync/v1/fonts/*").empty());
    EXPECT_TRUE(recorder->taken().empty());
}

// With a plan of one font, the first tick fills it and the second is refused. Taking the recorded
// calls also empties the recorder, so each check sees only what happened since the one before.
TEST_F(FontCommands, TickingAsksForAWatcherSyncAndARefusalAsksForNothing) {
    const std::string a = add_font("A.ttf", u"Alpha"), b = add_font("B.ttf", u"Beta");
    change([](config::AppConfig& c) {
        c.entitlements.tier = "free";
        c.entitlements.max_fonts = 1;
    });
    EXPECT_EQ(run("set_font_sync_selection", args(a, "selected", true)), ok(R"({"selectedCount":1,"maxFonts":1})"));
    EXPECT_EQ(recorder->taken(), std::vector<std::string>{"sync watcher"});

    // Gives b an exclusion, so the refused tick still has something to change in the stored
    // record.
    change([&](config::AppConfig& c) { c.excluded_local_font_hashes = {b}; });
    auto refusal = run("set_font_sync_selection", args(b, "selected", true));
    EXPECT_EQ(refusal, refused(commands::plan_limit_message(stored().entitlements)));
    EXPECT_TRUE(refusal.text.starts_with("Your free plan can keep up to 1 fonts in Cindral."));
    EXPECT_TRUE(stored().excluded_local_font_hashes.empty());  // saved with the refusal
    EXPECT_TRUE(recorder->taken().empty());

    // The plan is full at 1 of 1, yet unticking works: the limit is tested only when a font is
    // added.
    EXPECT_EQ(run("set_font_sync_selection", args(a, "selected", false)), ok(R"({"selectedCount":0,"maxFonts":1})"));
    EXPECT_TRUE(stored().selected_local_font_hashes.empty());
}

TEST_F(FontCommands, FavouritesCountAndSaveOnlyAChange) {
    const std::string a = add_font("A.ttf", u"Alpha");
    EXPECT_EQ(run("set_font_favorite", args(a, "favorite", true)), ok(R"({"favorite":true,"favoriteCount":1})"));
    const std::string saved = config_text();
    EXPECT_EQ(run("set_font_favorite", args(a, "favorite", true)), ok(R"({"favorite":true,"favoriteCount":1})"));
    // Repeating the same choice gives the same answer and leaves the stored text as it was, so the
    // count stays 1 and does not go up to 2.
    EXPECT_EQ(config_text(), saved);
    EXPECT_EQ(run("set_font_favorite", args(a, "favorite", false)), ok(R"({"favorite":false,"favoriteCount":0})"));
    EXPECT_TRUE(recorder->taken().empty());
}

TEST_F(FontCommands, SyncAllFontsAnnouncesAndSyncsOnlyWhenSwitchedOn) {
    // Switching off tells the app about the new setting but starts no sync. Switching on does
    // both, with the announcement first.
    EXPECT_EQ(run("set_sync_all_fonts", R"({"enabled":false})"), ok(R"({"syncAllFonts":false})"));
    EXPECT_EQ(recorder->taken(), std::vector<std::string>{"announce"});
    EXPECT_EQ(run("set_sync_all_fonts", R"({"enabled":true})"), ok(R"({"syncAllFonts":true})"));
    EXPECT_EQ(recorder->taken(), (std::vector<std::string>{"announce", "sync manual"}));
    EXPECT_TRUE(stored().sync_all_fonts);
}

// The font is known only from the stored catalog fields. The command takes the server's id for it
// from remote_font_ids, so the request carries that id and not the hash.
TEST_F(FontCommands, RemovalOfAFontTheServerNoLongerHasSucceedsAnnouncesAndSyncs) {
    connect();
    const std::string sha = hash('c');
    change([&](config::AppConfig& c) {
        c.remote_font_ids[sha] = "0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11";
        c.remote_font_hashes = {sha};
        c.remote_font_count = 1;
    });
    EXPECT_EQ(run("remove_font_from_catalog", nlohmann::json{{"sha256", sha}}.dump()),
              ok(R"({"pendingCleanup":false,"message":null})"));
    auto requests = server.requests("/api/sync/v1/fonts/*");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/api/sync/v1/fonts/0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11");
    EXPECT_EQ(recorder->taken(), (std::vector<std::string>{"announce", "sync manual"}));
    // The exclusion matters because a sync follows at once: with syncAllFonts on, a local copy of
    // the font would otherwise count as wanted and be uploaded again.
    EXPECT_TRUE(stored().excluded_local_font_hashes.contains(sha));
    EXPECT_EQ(stored().remote_font_count, 0u);
}
