#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "store/config.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using config::ManagedFont;

namespace {

class Manifest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-manifest-XXXXXX";
        dir_ = fs::path(::mkdtemp(tmpl)) / "data";
        ::setenv("CDV_DESKTOP_DATA_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        fs::remove_all(dir_.parent_path());
    }
    fs::path file() const { return dir_ / "managed-fonts.json"; }
    std::string text() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(std::string_view t) {
        fs::create_directories(dir_);
        std::ofstream(file(), std::ios::binary) << t;
    }
    fs::path dir_;
};

ManagedFont font(std::string id, std::string path) {
    return ManagedFont{std::move(id), std::string(64, 'a'), "Font.ttf", fs::path(std::move(path)), 1234,
                       util::TimePoint{sys_days{2025y / May / 6}} + 7h + 500ms};
}

}  // namespace

TEST_F(Manifest, MissingFileIsEmptyAndNotCreated) {
    auto r = config::load_manifest();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Manifest, SaveWritesPrettyTextAndReadsBackInOrder) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::vector<ManagedFont> list = {font(id, "/home/u/.local/share/fonts/Font.ttf"),
                                     font(id, "/home/u/.local/share/fonts/Font.ttf")};  // duplicates kept
    ASSERT_TRUE(config::save_manifest(list).ok());
    const std::string entry =
        "    {\n"
        "      \"fontId\": \"" + id + "\",\n"
        "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
        "      \"fileName\": \"Font.ttf\",\n"
        "      \"path\": \"/home/u/.local/share/fonts/Font.ttf\",\n"
        "      \"sizeBytes\": 1234,\n"
        "      \"installedAt\": \"2025-05-06T07:00:00.500Z\"\n"
        "    }";
    EXPECT_EQ(text(), "{\n  \"installed\": [\n" + entry + ",\n" + entry + "\n  ]\n}");
    auto back = config::load_manifest();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, list);

    ASSERT_TRUE(config::save_manifest({}).ok());
    EXPECT_EQ(text(), "{\n  \"installed\": []\n}");
    EXPECT_TRUE(config::load_manifest()->empty());
}

TEST_F(Manifest, ReaderRules) {
    struct Case {
        const char* text;
        const char* error;  // the whole error text, or nullptr when accepted
    };
    const Case cases[] = {
        {"{}", nullptr},
        {R"({"installed": [], "other": {"x": [1]}})", nullptr},
        {R"({"installed": [{"fontId": "0f8fad5b-d9cb-469f-a165-70867728950e", "sha256": "s", "fileName": "f", "path": "/p", "installedAt": "2025-01-01T00:00:00Z"}]})",
         "missing field `sizeBytes` at `installed[0]`"},
        {R"({"installed": null})", "invalid type: null, expected a sequence at `installed`"},
        {R"({"installed": [], "installed": []})", "duplicate field `installed`"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto r = config::load_manifest();
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
            EXPECT_TRUE(r->empty());
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);  // bare: no path, no prefix
        }
    }
    write("not json");
    auto bad = config::load_manifest();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().find(file().string()), std::string::npos);
    EXPECT_EQ(text(), "not json");
}

TEST_F(Manifest, UnwritablePathsAndFailedReads) {
    auto r = config::save_manifest({font("0f8fad5b-d9cb-469f-a165-70867728950e", "/fonts/bad\xFF.ttf")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(file()));

    fs::create_directories(file());
    auto load = config::load_manifest();
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error(), "Is a directory (os error 21)");
}

TEST_F(Manifest, NotedEntriesFollowTheSavedListUntilTheNextSave) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    ManagedFont kept = font(id, "/fonts/Kept.ttf");
    ManagedFont old = font(id, "/fonts/Old.ttf");
    old.sha256 = std::string(64, 'b');
    ASSERT_TRUE(config::save_manifest({kept, old}).ok());

    // A note of the same content replaces its entry; a new one follows.
    ManagedFont moved = old;
    moved.path = "/fonts/Old.cdv-bbbbbbbb.ttf";
    ManagedFont added = font(id, "/fonts/Added.ttf");
    added.sha256 = std::string(64, 'c');
    ASSERT_TRUE(config::note_managed_font(moved).ok());
    ASSERT_TRUE(config::note_managed_font(added).ok());
    const std::string saved_text = text();
    // A line torn by a power cut is passed over.
    std::ofstream(dir_ / "managed-fonts.journal", std::ios::app) << R"({"fontId":")" << id << R"(","sha)";
    auto loaded = config::load_manifest();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, (std::vector<ManagedFont>{kept, moved, added}));
    EXPECT_EQ(text(), saved_text);  // notes never rewrite the list

    // A save folds the notes away: an entry it dropped does not come back.
    ASSERT_TRUE(config::save_manifest({kept}).ok());
    EXPECT_FALSE(fs::exists(dir_ / "managed-fonts.journal"));
    EXPECT_EQ(config::load_manifest().value(), std::vector<ManagedFont>{kept});
}
