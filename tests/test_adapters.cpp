// The adapters table: lookup by kind, what each kind watches and refuses, the fonts plan, and the
// fonts adapter's removals and completion of waiting writes on real folders.
#include <gtest/gtest.h>

#include "sync/adapters.h"
#include "sync_fixture.h"

namespace {

namespace fs = std::filesystem;

// The first 12 characters of the hash become the last group of the id, so a hash of 64 a's gives
// an id ending in aaaaaaaaaaaa. Fonts whose hashes start differently thus get different ids; the
// size is a fixed 10.
api::RemoteFont remote(std::string name, std::string sha) {
    return api::RemoteFont{"1d3b7c1e-0f6a-4b5c-9d2e-" + sha.substr(0, 12), sha, std::move(name), 10};
}

// Each record gets the same id, so tests tell records apart by hash or path. The file name is the
// last part of the path.
config::ManagedFont managed(std::string sha, fs::path path) {
    return config::ManagedFont{"2d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f", sha, path.filename().string(), path, 10, {}};
}

// Keeps the order of the list, so comparing the result checks the order of a plan too.
std::vector<std::string> names(const std::vector<api::RemoteFont>& fonts) {
    std::vector<std::string> out;
    for (const auto& f : fonts) out.push_back(f.file_name);
    return out;
}

class Adapters : public test_support::SyncTest {};

}  // namespace

TEST(AdapterTable, FindsExactlyTheFiveKindsInTheWatchersOrder) {
    std::vector<std::string> kinds;
    for (const auto* a : adapters::all()) kinds.emplace_back(a->kind());
    EXPECT_EQ(kinds, (std::vector<std::string>{"fonts", "graphics", "projects", "lightburn-materials", "lightburn-art"}));
    for (const auto& k : kinds) EXPECT_EQ(adapters::find(k)->kind(), k);
    // The lookup is exact: another letter case, a mere prefix, an empty kind or a trailing space
    // finds nothing.
    for (std::string_view k : {"Fonts", "lightburn", "", "fonts "}) EXPECT_EQ(adapters::find(k), nullptr) << k;

    EXPECT_TRUE(adapters::FONTS.available());
    EXPECT_TRUE(adapters::GRAPHICS.available());
    EXPECT_TRUE(adapters::PROJECTS.available());
    EXPECT_FALSE(adapters::LIGHTBURN_ART.available());
    EXPECT_FALSE(adapters::LIGHTBURN_MATERIALS.available());
}

TEST(AdapterTable, OnlyTheFontsAdapterAppliesChanges) {
    const api::RemoteFont font = remote("A.ttf", std::string(64, 'a'));
    // An install is offered to all four adapters in the table, so each refusal comes from the
    // adapter and not from an odd action.
    const adapters::Action action = adapters::Install{font, "bytes"};
    const std::vector<std::pair<const adapters::Adapter*, std::string>> refusals = {
        {&adapters::GRAPHICS, "Graphics are synced by the graphics folder engine."},
        {&adapters::PROJECTS, "Saved projects are downloaded by the projects engine."},
        {&adapters::LIGHTBURN_ART, "lightburn-art sync is not available yet."},
        {&adapters::LIGHTBURN_MATERIALS, "lightburn-materials sync is not available yet."},
    };
    for (const auto& [adapter, message] : refusals) {
        auto applied = adapter->apply(action);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error(), message);
        // Only apply refuses. Scanning, completing a waiting write and planning succeed with
        // nothing to do, even with a font in the catalog, so a caller can treat the adapters
        // alike.
        EXPECT_TRUE(adapter->scan()->empty());
        EXPECT_TRUE(adapter->complete_deferred(deferred::PendingWrite{}).ok());
        auto plan = adapter->plan({}, {font}, {});
        EXPECT_TRUE(plan.install.empty() && plan.present.empty());
    }
}

TEST_F(Adapters, WatchedFoldersAndRelevantPathsFollowEachKind) {
    EXPECT_EQ(adapters::FONTS.watch_paths(), std::vector<fs::path>{font_dir});  // before it exists
    EXPECT_TRUE(adapters::PROJECTS.watch_paths().empty());
    EXPECT_TRUE(adapters::GRAPHICS.watch_paths().empty());  // syncGraphics is off
    // The fixture's SetUp switched graphics sync off. Changing the stored setting is enough for
    // the folder to appear, with no restart or new adapter.
    change([](config::AppConfig& c) { c.sync_graphics = true; });
    EXPECT_EQ(adapters::GRAPHICS.watch_paths(), std::vector<fs::path>{graphics_dir});

    // The whole extension decides, in any letter case: ttf2 and svgz are refused though they begin
    // like known ones. A graphics path without an extension, such as /g/Logos, is relevant because
    // it can be a folder.
    const std::vector<std::tuple<const adapters::Adapter*, fs::path, bool>> table = {
        {&adapters::FONTS, "/f/Font.TTF", true},      {&adapters::FONTS, "/f/a.otc", true},
        {&adapters::FONTS, "/f/a.woff", false},       {&adapters::FONTS, "/f/a.ttf2", false},
        {&adapters::GRAPHICS, "/g/Logos", true},      {&adapters::GRAPHICS, "/g/x.SvG", true},
        {&adapters::GRAPHICS, "/g/notes.txt", false}, {&adapters::GRAPHICS, "/g/x.svgz", false},
        {&adapters::PROJECTS, "/p/a.svg", false},     {&adapters::LIGHTBURN_ART, "/p/a.svg", false},
    };
    for (const auto& [adapter, path, relevant] : table)
        EXPECT_EQ(adapter->is_relevant_path(path), relevant) << adapter->kind() << " " << path;
    EXPECT_FALSE(adapters::FONTS.is_locked(font_dir / "x.ttf"));
}

TEST_F(Adapters, ThePlanInstallsOnlyWhatIsMissingHereAndRemovesOnlyWhatLeftTheCatalog) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
    const std::vector<api::RemoteFont> catalog = {remote("A.ttf", a), remote("B.ttf", b), remote("C.ttf", c)};
    const std::vector<config::ManagedFont> installed = {managed(b, font_dir / "B.ttf"), managed(d, font_dir / "D.ttf")};

    // A is here under some name (ours or the user's); B and C are not.
    auto plan = adapters::FONTS.plan({a, d}, catalog, installed);
    EXPECT_EQ(names(plan.present), (std::vector<std::string>{"A.ttf"}));
    EXPECT_EQ(names(plan.install), (std::vector<std::string>{"B.ttf", "C.ttf"}));
    ASSERT_EQ(plan.keep.size(), 1u);
    EXPECT_EQ(plan.keep[0].sha256, b);
    ASSERT_EQ(plan.remove.size(), 1u);  // even though its file is here
    EXPECT_EQ(plan.remove[0].sha256, d);

    // A candidate whose safe name a system font folder holds, in any letter case, is present.
    adapters::Plan split;
    // The plan already has a present font, which shows that the call adds to the lists instead of
    // replacing them.
    split.present = {remote("Here.ttf", a)};
    // The safe name of "Dejavu Sans.TTF" has a hyphen for the space and, with letter case ignored,
    // equals dejavu-sans.ttf, so it moves to present. "Other.ttf" has no match and stays an
    // install.
    adapters::skip_system_provided({remote("Dejavu Sans.TTF", b), remote("Other.ttf", c)}, {"dejavu-sans.ttf"}, split);
    EXPECT_EQ(names(split.present), (std::vector<std::string>{"Here.ttf", "Dejavu Sans.TTF"}));
    EXPECT_EQ(names(split.install), (std::vector<std::string>{"Other.ttf"}));
}

TEST_F(Adapters, RemovalDeletesOnlyFilesDirectlyInTheUserFontFolder) {
    fs::create_directories(font_dir / "sub");
    const std::string sha(64, 'e');
    for (const fs::path& p : {font_dir / "Ours.ttf", font_dir / "sub" / "Deep.ttf", graphics_dir / "Else.ttf"}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    // Refused are a subfolder, another folder, a bare relative name, a path through "..", and the
    // folder itself. The ".." path leads to the real Ours.ttf and is still refused, so the path is
    // judged as written and not by where it ends up.
    for (const fs::path& p : {font_dir / "sub" / "Deep.ttf", graphics_dir / "Else.ttf", fs::path("Bare.ttf"),
                              font_dir / "sub" / ".." / "Ours.ttf", font_dir / ""}) {
        auto font = managed(sha, p);
        auto refused = adapters::FONTS.apply(adapters::Remove{font});
        ASSERT_FALSE(refused.ok()) << p;
        EXPECT_EQ(refused.error(), "Cindral refused to remove an unmanaged path: " + p.string());
    }
    EXPECT_TRUE(fs::exists(font_dir / "sub" / "Deep.ttf"));
    EXPECT_TRUE(fs::exists(graphics_dir / "Else.ttf"));

    auto ours = managed(sha, font_dir / "Ours.ttf");
    // Removing a file that is already gone succeeds, so a repeated removal does no harm; the
    // deleted flag tells the two cases apart.
    for (bool deleted : {true, false}) {  // the second time the file is already gone
        auto applied = adapters::FONTS.apply(adapters::Remove{ours});
        ASSERT_TRUE(applied.ok()) << applied.error();
        EXPECT_EQ(std::get<adapters::Removed>(*applied).deleted, deleted);
    }
}

TEST_F(Adapters, AFontFolderWrittenWithATrailingSlashIsStillTheSameFolder) {
    fs::create_directories(font_dir);
    std::ofstream(font_dir / "Ours.ttf") << "x";
    ::setenv("CDV_USER_FONT_DIR", (font_dir.string() + "/").c_str(), 1);
    // The setting ends in one slash and the record's folder in two, so a plain text comparison of
    // the folders would refuse this removal.
    auto ours = managed(std::string(64, 'e'), fs::path(font_dir.string() + "//") / "Ours.ttf");
    auto applied = adapters::FONTS.apply(adapters::Remove{ours});
    ::setenv("CDV_USER_FONT_DIR", font_dir.c_str(), 1);
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_TRUE(std::get<adapters::Removed>(*applied).deleted);
    EXPECT_FALSE(fs::exists(font_dir / "Ours.ttf"));
}

TEST_F(Adapters, CompletingAWaitingWriteUpdatesTheManifestOnlyForAFontThatLoads) {
    fs::create_directories(font_dir);
    const std::string bytes = test_support::font_bytes("fine");
    const std::string sha = fake::sha256_hex(bytes);
    const std::string id = "3d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f";
    std::ofstream(font_dir / "Fine.ttf", std::ios::binary) << bytes;
    std::ofstream(font_dir / "Broken.ttf") << "not a font";
    // The first record has the hash of Fine.ttf under an old path, and the second an unrelated
    // hash. The steps below change one of them at a time.
    ASSERT_TRUE(config::save_manifest({managed(sha, font_dir / "Old.ttf"), managed(std::string(64, 'f'), font_dir / "Gone.ttf")}).ok());

    // The temporary files named in the operations are never created, while the targets are already
    // in place: the adapter is called after the move and only has to check the font and update the
    // manifest.
    auto write = [&](deferred::PendingOperation op, std::optional<std::string> item) {
        return deferred::PendingWrite::new_write("fonts", std::move(op), std::move(item), sha, "Fine.ttf", bytes.size(),
                                                 "Waiting.", clock);
    };
    // A font the system cannot load is deleted, and the manifest stays.
    auto broken = adapters::FONTS.complete_deferred(write(deferred::Replace{font_dir / ".x.tmp", font_dir / "Broken.ttf"}, id));
    EXPECT_FALSE(broken.ok());
    EXPECT_FALSE(fs::exists(font_dir / "Broken.ttf"));
    EXPECT_EQ(manifest().size(), 2u);

    // A loadable one replaces the record of the same content instead of adding a second.
    ASSERT_TRUE(adapters::FONTS.complete_deferred(write(deferred::Replace{font_dir / ".y.tmp", font_dir / "Fine.ttf"}, id)).ok());
    auto m = manifest();
    // Old.ttf's record had the same hash and is dropped, and the new one is added at the end,
    // after Gone.ttf. The count therefore stays at two.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].font_id, id);
    EXPECT_EQ(m[1].path, font_dir / "Fine.ttf");
    EXPECT_EQ(m[1].file_name, "Fine.ttf");

    // A finished removal drops the entry of that path.
    ASSERT_TRUE(adapters::FONTS.complete_deferred(write(deferred::Remove{font_dir / "Gone.ttf"}, std::nullopt)).ok());
    // The waiting removal carries the hash of Fine.ttf but the path of Gone.ttf, and Fine.ttf's
    // record survives: the entry is matched by path, not by content.
    m = manifest();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].path, font_dir / "Fine.ttf");
}
