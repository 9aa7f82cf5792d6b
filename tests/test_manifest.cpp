#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // A line torn by a power cut is passed over, and the note after it is still read.
    std::ofstream(dir_ / "managed-fonts.journal", std::ios::app) << R"({"fontId":")" << id << R"(","sha)";
    ManagedFont after_tear = font(id, "/fonts/After.ttf");
    after_tear.sha256 = std::string(64, 'd');
    ASSERT_TRUE(config::note_managed_font(after_tear).ok());
    auto loaded = config::load_manifest();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, (std::vector<ManagedFont>{kept, moved, added, after_tear}));
    EXPECT_EQ(text(), saved_text);  // notes never rewrite the list

    // A save folds the notes away: an entry it dropped does not come back.
    ASSERT_TRUE(config::save_manifest({kept}).ok());
    EXPECT_FALSE(fs::exists(dir_ / "managed-fonts.journal"));
    EXPECT_EQ(config::load_manifest().value(), std::vector<ManagedFont>{kept});
}

namespace {
// The files and folders flushed, by inode.
std::vector<ino_t> flushed;
int note_flush(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) flushed.push_back(st.st_ino);
    return 0;
}
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
}  // namespace

// A note describes a step the caller takes next (a placement, the next upload): it is on disk
// before the call returns, and so is the journal's folder entry when the note made the file.
TEST_F(Manifest, NotesAreOnDiskBeforeTheyReturn) {
    const std::string device = "6f1d7c7e-3c1a-4d55-9d0f-2f2a4c1e9a01";
    const std::vector<std::pair<fs::path, std::function<util::Status<>()>>> journals = {
        {dir_ / "managed-fonts.journal",
         [] { return config::note_managed_font(font("0f8fad5b-d9cb-469f-a165-70867728950e", "/fonts/A.ttf")); }},
        {dir_ / "uploaded-fonts.journal", [&] { return config::note_upload(device, std::string(64, 'a')); }}};
    fs::create_directories(dir_);
    config::test_hooks::set_flush_for_tests(note_flush);
    for (const auto& [journal, note] : journals) {
        flushed.clear();
        ASSERT_TRUE(note().ok()) << journal;
        EXPECT_EQ(flushed, (std::vector<ino_t>{inode(journal), inode(dir_)})) << journal;
        flushed.clear();
        ASSERT_TRUE(note().ok()) << journal;
        EXPECT_EQ(flushed, std::vector<ino_t>{inode(journal)}) << journal;
    }
    config::test_hooks::set_flush_for_tests(nullptr);
}

// Uploads noted in uploaded-fonts.journal are part of every load of config.json, for the device
// they were made for, without config.json being written; a save folds them in.
TEST_F(Manifest, NotedUploadsAreAppliedAtLoadAndFoldedInBySaves) {
    const std::string device = "6f1d7c7e-3c1a-4d55-9d0f-2f2a4c1e9a01";
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), other(64, 'e');
    ASSERT_TRUE(config::mutate_config([&](config::AppConfig& cfg) {
                    cfg.device_id = device;
                    cfg.selected_local_font_hashes = {a, c};
                    cfg.remote_font_hashes = {b};
                    cfg.remote_font_count = 1;
                }).ok());
    const fs::path journal = dir_ / "uploaded-fonts.journal";
    auto config_text = [&] {
        std::ifstream in(dir_ / "config.json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const std::string before = config_text();

    ASSERT_TRUE(config::note_upload(device, a).ok());
    ASSERT_TRUE(config::note_upload(device, b).ok());  // already online: counted once
    ASSERT_TRUE(config::note_upload("0f8fad5b-d9cb-469f-a165-70867728950e", other).ok());  // an earlier pairing
    std::ofstream(journal, std::ios::app) << R"({"deviceId":")" << device << R"(","sha)";  // torn
    ASSERT_TRUE(config::note_upload(device, a).ok());
    auto loaded = config::read_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->selected_local_font_hashes, std::set<std::string>{c});
    EXPECT_EQ(loaded->remote_font_hashes, (std::set<std::string>{a, b}));
    EXPECT_EQ(loaded->remote_font_count, 2u);
    EXPECT_EQ(config_text(), before) << "noting rewrote config.json";

    ASSERT_TRUE(config::fold_noted_uploads().ok());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_NE(config_text(), before);
    EXPECT_EQ(config::read_config().value(), *loaded);
    const std::string folded = config_text();
    ASSERT_TRUE(config::fold_noted_uploads().ok());
    EXPECT_EQ(config_text(), folded) << "nothing to fold, nothing written";

    // Any save folds them: a change made meanwhile keeps the upload.
    ASSERT_TRUE(config::note_upload(device, c).ok());
    ASSERT_TRUE(config::mutate_config([](config::AppConfig& cfg) { cfg.auto_sync = false; }).ok());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(config::read_config().value().remote_font_hashes.count(c));
}

namespace {

// Saves of config.json that pause between their load and their journal's removal (in the flush of
// the temporary file), each until the note made meanwhile is written or waits for the state lock.
// Saves and notes take turns, each wait bounded, so the interleaving is the same on any machine. A
// turn that does not come within the bound (a hook that no longer matches) breaks the turns: the
// rest go through at once and the test fails, rather than racing.
struct TakingTurns {
    static constexpr auto BOUND = std::chrono::seconds(10);
    std::mutex mutex;
    std::condition_variable changed;
    int paused = 0;      // saves that reached their pause
    int arrived = 0;     // pauses a note reached
    int notes = 0;       // notes written
    bool pausing = false;
    bool broken = false;  // a turn did not come

    void reset() {
        std::lock_guard lock(mutex);
        paused = arrived = notes = 0;
        pausing = broken = false;
    }
    void pause_save() {
        std::unique_lock lock(mutex);
        const int pause = ++paused;
        pausing = true;
        changed.notify_all();
        changed.wait_for(lock, BOUND, [&] { return arrived >= pause || broken; });
        if (arrived < pause) break_turns();
        pausing = false;
    }
    // The note of this turn is written, or waits on the lock the paused save holds.
    void note_arrived(bool written) {
        std::lock_guard lock(mutex);
        if (pausing) arrived = paused;
        if (written) ++notes;
        changed.notify_all();
    }
    // Whether `until` came true within the bound while the turns held.
    bool wait(const std::function<bool()>& until) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, BOUND, [&] { return broken || until(); });
        if (!broken && until()) return true;
        break_turns();
        return false;
    }

private:
    void break_turns() {  // the mutex held
        broken = true;
        changed.notify_all();
    }
};
TakingTurns TURNS;

int pause_config_saves(int fd) {
    std::error_code ec;
    const std::string name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
    if (!ec && name.starts_with("config.") && name.ends_with(".tmp")) TURNS.pause_save();
    return 0;
}

}  // namespace

// A save loads config.json with the noted uploads and then removes their journal: an upload noted
// in between must wait for the save to end, or the removal takes its line and the service's copy
// of the font is forgotten.
TEST_F(Manifest, AnUploadNotedDuringASaveIsNotFoldedAway) {
    const std::string device = "6f1d7c7e-3c1a-4d55-9d0f-2f2a4c1e9a01";
    ASSERT_TRUE(config::mutate_config([&](config::AppConfig& c) { c.device_id = device; }).ok());
    struct Hooks {
        Hooks() {
            config::test_hooks::set_flush_for_tests(pause_config_saves);
            config::test_hooks::set_state_lock_wait_for_tests([] { TURNS.note_arrived(false); });
        }
        ~Hooks() {
            config::test_hooks::set_flush_for_tests(nullptr);
            config::test_hooks::set_state_lock_wait_for_tests(nullptr);
        }
    };
    constexpr int ROUNDS = 6;
    std::vector<std::string> hashes;
    for (int i = 0; i < ROUNDS; ++i) hashes.push_back(std::string(63, 'a') + char('0' + i));
    TURNS.reset();
    {
        Hooks hooks;
        std::thread saver([] {
            for (int i = 0; i < ROUNDS && TURNS.wait([i] { return TURNS.notes >= i; }); ++i)
                EXPECT_TRUE(config::mutate_config([](config::AppConfig& c) { ++c.remote_graphic_count; }).ok());
        });
        for (int i = 0; i < ROUNDS && TURNS.wait([i] { return TURNS.paused > i; }); ++i) {
            EXPECT_TRUE(config::note_upload(device, hashes[i]).ok());
            TURNS.note_arrived(true);
        }
        saver.join();
    }
    // Every save paused, and each pause saw its note wait for the lock: otherwise the hooks no
    // longer match and nothing here was interleaved.
    ASSERT_FALSE(TURNS.broken) << TURNS.paused << " saves paused, " << TURNS.arrived << " notes came to a pause";
    ASSERT_EQ(TURNS.paused, ROUNDS);
    ASSERT_EQ(TURNS.arrived, ROUNDS);
    ASSERT_TRUE(config::fold_noted_uploads().ok());
    auto loaded = config::read_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->remote_graphic_count, std::uint64_t{ROUNDS});
    for (int i = 0; i < ROUNDS; ++i) EXPECT_TRUE(loaded->remote_font_hashes.contains(hashes[i])) << "note " << i;
}
