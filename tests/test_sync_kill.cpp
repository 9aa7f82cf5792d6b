// A sync run killed outright (SIGKILL) while a download or an upload is in flight, then run again
// in a fresh process: the state files still parse, no partial font sits under a final name, what
// the service accepted stays recorded, and the second run finishes the work. The runs are this
// test program itself in a child mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "commands/graphics_commands.h"
#include "flush_faults.h"
#include "library/graphics.h"
#include "library/projects.h"
#include "sync_fixture.h"

using namespace std::chrono_literals;
using fake::Fault;
namespace fs = std::filesystem;
namespace cs = credentials::store;

extern char** environ;

namespace {

constexpr const char* TOKEN_VARIABLE = "CDV_TEST_SYNC_CHILD_TOKEN";
// A folder at whose first flush the child stops, and the descriptor it tells that on.
constexpr const char* STOP_AT_VARIABLE = "CDV_TEST_SYNC_CHILD_STOP_AT";
constexpr const char* STOP_FD_VARIABLE = "CDV_TEST_SYNC_CHILD_STOP_FD";
// Or a file of the data folder and a text: the child stops at its first flush once the file holds
// the text.
constexpr const char* STOP_WHEN_FILE_VARIABLE = "CDV_TEST_SYNC_CHILD_STOP_WHEN_FILE";
constexpr const char* STOP_WHEN_TEXT_VARIABLE = "CDV_TEST_SYNC_CHILD_STOP_WHEN_TEXT";
// The state file at whose save the child dies between the rename and the journal's removal.
constexpr const char* KILL_VARIABLE = "CDV_TEST_SYNC_CHILD_KILL_AFTER_RENAME_OF";

// Starts this program running only the child test below, with the device token (and `extra`) in
// its environment. The rest of the environment (data and font folders) is inherited.
pid_t start_child(const std::string& token, const std::vector<std::string>& extra = {}) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {exe, "--gtest_filter=SyncKillChild.DISABLED_RunsOneSync",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("CDV_TEST_SYNC_CHILD_", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(TOKEN_VARIABLE) + "=" + token);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The child's stop: at the first flush of the folder named in its environment, which comes after
// what it flushes is in place and before that is noted, it says so and waits for its kill.
std::string g_stop_at;
int g_stop_fd = -1;
void stop_here() {
    if (::write(g_stop_fd, "s", 1) == 1)
        for (;;) ::pause();
}
int stop_at_folder_flush(int fd) {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == g_stop_at && !ec) stop_here();
    return ::fsync(fd);
}
// The child's other stop: at the first flush once the file holds the text, which comes after that
// write and before the run's next step.
fs::path g_stop_when_file;
std::string g_stop_when_text;
int stop_once_written(int fd) {
    std::ifstream in(g_stop_when_file, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}).find(g_stop_when_text) != std::string::npos) stop_here();
    return ::fsync(fd);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

class SyncKill : public test_support::SyncTest {
protected:
    // Runs a child sync and kills it once the service holds a request (and `ready`, which waits
    // with its own bound, has returned), then lets the held request go. Whether the hold came;
    // the child's wait status is in `killed`.
    bool kill_child_at_hold(const std::string& token, const std::function<void()>& ready = {}) {
        pid_t child = start_child(token);
        if (child <= 0) return false;
        bool held = server.await_held(1, 60s);
        if (held && ready) ready();
        ::kill(child, SIGKILL);
        killed = wait_for(child);
        server.release_held();
        return held;
    }
    // Graphics switched on and the online graphic Star synced here by a child's run.
    void sync_star(const std::string& token) {
        change([](config::AppConfig& c) { c.sync_graphics = true; });
        star = server.add_graphic("Star", "My Uploads", "<svg>star</svg>").id;
        int status = wait_for(start_child(token));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(fs::exists(graphics_dir / "Star.svg"));
    }
    // Runs a child sync and kills it at its first flush of `folder` (see stop_at_folder_flush).
    // Whether it came there within the bound; the child's wait status is in `killed`.
    bool kill_child_at_flush(const std::string& token, const fs::path& folder) {
        return kill_child_at_stop(token, {std::string(STOP_AT_VARIABLE) + "=" + fs::weakly_canonical(folder).string()});
    }
    // The same at its first flush once `file` of the data folder holds `text` (see
    // stop_once_written).
    bool kill_child_once_written(const std::string& token, std::string_view file, std::string_view text) {
        return kill_child_at_stop(token, {std::string(STOP_WHEN_FILE_VARIABLE) + "=" + std::string(file),
                                          std::string(STOP_WHEN_TEXT_VARIABLE) + "=" + std::string(text)});
    }
    bool kill_child_at_stop(const std::string& token, std::vector<std::string> stop) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        ::fcntl(ends[1], F_SETFD, 0);  // the child's end outlives the exec
        stop.push_back(std::string(STOP_FD_VARIABLE) + "=" + std::to_string(ends[1]));
        pid_t child = start_child(token, stop);
        ::close(ends[1]);
        if (child <= 0) {
            ::close(ends[0]);
            return false;
        }
        pollfd ready{ends[0], POLLIN, 0};
        char byte = 0;
        const bool stopped = ::poll(&ready, 1, 60'000) == 1 && ::read(ends[0], &byte, 1) == 1;
        ::close(ends[0]);
        ::kill(child, SIGKILL);
        killed = wait_for(child);
        return stopped;
    }

    // Deletes the graphic `gone` online and runs a child sync: its file "<name>.svg" moves to the
    // holding folder instead of being uploaded again, and `kept` is the one graphic left.
    void expect_deleted_graphic_held_back(const std::string& token, const fake::Graphic& gone, const fake::Graphic& kept) {
        ASSERT_TRUE(server.remove_graphic(gone.id));
        int status = wait_for(start_child(token));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(server.graphics().size(), 1u) << "the graphic deleted online was uploaded again";
        EXPECT_EQ(server.graphics()[0].name, kept.name);
        EXPECT_FALSE(fs::exists(graphics_dir / (gone.name + ".svg")));
        EXPECT_EQ(read_file(graphics_dir / (kept.name + ".svg")), kept.bytes);
        std::vector<std::string> held_back;
        for (const auto& e : fs::directory_iterator(fs::path(::getenv("CDV_DESKTOP_DATA_DIR")) / "Removed graphics"))
            held_back.push_back(read_file(e.path()));
        EXPECT_EQ(held_back, std::vector<std::string>{gone.bytes});
    }
    // After a child killed once Star, deleted here, had its skip stored: the next run neither
    // downloads Star again nor forgets its skip.
    void expect_star_left_deleted(const std::string& token) {
        ASSERT_TRUE(WIFSIGNALED(killed));
        server.clear_faults();
        server.clear_log();
        int status = wait_for(start_child(token));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(server.requests("/api/sync/v1/graphics/" + star).empty()) << "Star was downloaded again";
        EXPECT_FALSE(fs::exists(graphics_dir / "Star.svg"));
        EXPECT_EQ(stored().skipped_graphic_ids, std::set<std::string>{star});
    }
    int killed = 0;
    std::string star;
};

}  // namespace

// The child: one manual sync as the program would run it. Only run through start_child.
TEST(SyncKillChild, DISABLED_RunsOneSync) {
    const char* token = ::getenv(TOKEN_VARIABLE);
    if (!token) GTEST_SKIP() << "runs only as the child of SyncKill";
    if (const char* state = ::getenv(KILL_VARIABLE)) {
        test_support::KILL_AFTER_RENAME_OF = state;
        config::test_hooks::set_flush_for_tests(test_support::kill_after_rename);
    }
    auto store = std::make_shared<test_support::MemoryStore>();
    cs::use_operations(store->operations(store));
    ASSERT_TRUE(cs::save(token).ok());
    if (const char* at = ::getenv(STOP_AT_VARIABLE)) {
        g_stop_at = at;
        g_stop_fd = std::atoi(::getenv(STOP_FD_VARIABLE));
        config::test_hooks::set_flush_for_tests(stop_at_folder_flush);
    }
    if (const char* file = ::getenv(STOP_WHEN_FILE_VARIABLE)) {
        g_stop_when_file = config::app_data_dir().value() / file;
        g_stop_when_text = ::getenv(STOP_WHEN_TEXT_VARIABLE);
        g_stop_fd = std::atoi(::getenv(STOP_FD_VARIABLE));
        config::test_hooks::set_flush_for_tests(stop_once_written);
    }
    // As the application installs them; they run only where the configuration switches them on.
    sync_engine::install_library_runs({graphics::sync_graphics, projects::sync_projects});
    auto result = sync_engine::run_sync_observed(sync_engine::SyncTrigger::Manual, {});
    ASSERT_TRUE(result.ok()) << result.error().message;
}

TEST_F(SyncKill, ARunKilledMidDownloadLeavesParsableStateAndTheNextRunFinishes) {
    auto device = connect();
    std::map<std::string, std::string> catalog;  // bytes by file name
    for (std::string name : {"First.ttf", "Second.ttf", "Third.ttf"}) {
        catalog[name] = test_support::font_bytes(name);
        server.add_font(name, catalog[name]);
    }
    // The first download goes through; the second is held until the child is dead.
    server.fault(Fault::on("GET", "/blob/*", fake::Host::Storage));
    server.fault(Fault::on("GET", "/blob/*", fake::Host::Storage).hold());

    // The first font is placed while the second downloads: the kill comes once it has its name.
    ASSERT_TRUE(kill_child_at_hold(device.token, [&] {
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             font_files().empty() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
    })) << "the child never reached the second download";
    ASSERT_TRUE(WIFSIGNALED(killed));

    auto config = config::read_config();
    ASSERT_TRUE(config.ok()) << config.error();
    auto installed = config::load_manifest();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(installed->size(), 1u);
    for (const auto& [name, bytes] : font_files()) {
        ASSERT_TRUE(catalog.count(name)) << name;
        EXPECT_EQ(bytes, catalog[name]) << name;
    }

    server.clear_faults();
    int status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(font_files(), catalog);
    EXPECT_EQ(manifest().size(), 3u);
    EXPECT_TRUE(stored().last_sync_at);
    EXPECT_TRUE(server.device(device.id)->last_check_in);
}

// The upload the service took before the kill is tracked: its deletion on the website stands.
TEST_F(SyncKill, AGraphicUploadedBeforeAKillStaysDeletedWhenDeletedOnline) {
    auto device = connect();
    change([](config::AppConfig& c) { c.sync_graphics = true; });
    fs::create_directories(graphics_dir);
    std::ofstream(graphics_dir / "Mine.svg", std::ios::binary) << "<svg>mine</svg>";
    server.add_graphic("Theirs", "My Uploads", "<svg>theirs</svg>");
    // The local file is uploaded first; the online one's content is held until the child is dead.
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/*").hold());

    ASSERT_TRUE(kill_child_at_hold(device.token)) << "the child never reached the download";
    ASSERT_TRUE(WIFSIGNALED(killed));
    server.clear_faults();

    std::optional<fake::Graphic> mine, theirs;
    for (const fake::Graphic& g : server.graphics())
        (g.name == "Mine" ? mine : theirs) = g;
    ASSERT_TRUE(mine) << "the upload did not reach the service";
    ASSERT_TRUE(theirs);
    expect_deleted_graphic_held_back(device.token, *mine, *theirs);
}

// A first sync notes its reset of the graphics state and a download, not the adoption of a file
// already there; it dies once the state that folds them in has its name, before the journal goes.
// The next run must not replay the reset over that state: the adopted graphic, deleted online,
// would then be taken for a new file and uploaded again.
TEST_F(SyncKill, AnAdoptionFoldedBeforeAKillIsNotUndoneByTheJournalLeftBehind) {
    auto device = connect();
    change([](config::AppConfig& c) { c.sync_graphics = true; });
    fs::create_directories(graphics_dir);
    std::ofstream(graphics_dir / "Adopt.svg", std::ios::binary) << "<svg>adopt</svg>";
    const fake::Graphic adopt = server.add_graphic("Adopt", "My Uploads", "<svg>adopt</svg>");
    const fake::Graphic down = server.add_graphic("Down", "My Uploads", "<svg>down</svg>");

    const int killed = wait_for(start_child(device.token, {std::string(KILL_VARIABLE) + "=" + std::string(graphics::STATE_FILE)}));
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    const fs::path data = config::app_data_dir().value();
    ASSERT_TRUE(fs::exists(data / "graphics-state.journal"));
    auto state = graphics::load_state();
    ASSERT_TRUE(state.ok()) << state.error();
    std::set<std::string> tracked;
    for (const auto& t : state->items) tracked.insert(t.path);
    EXPECT_EQ(tracked, (std::set<std::string>{"Adopt.svg", "Down.svg"}));

    expect_deleted_graphic_held_back(device.token, adopt, down);
}

// The service accepted the first of two uploads, then the program died while the second was in
// flight; the user deleted the first font online before the next run. That run must not register
// or send the first font again (which would undo the deletion).
TEST_F(SyncKill, AnUploadAcceptedBeforeAKillIsNotSentAgainAfterItsOnlineDeletion) {
    auto device = connect();
    change([](config::AppConfig& c) { c.sync_all_fonts = true; });
    const std::set<std::string> local = {put_font("First.ttf", "first"), put_font("Second.ttf", "second")};
    server.fault(Fault::on("PUT", "/upload/*", fake::Host::Storage));
    server.fault(Fault::on("PUT", "/upload/*", fake::Host::Storage).hold());

    ASSERT_TRUE(kill_child_at_hold(device.token)) << "the child never reached the second upload";
    ASSERT_TRUE(WIFSIGNALED(killed));
    server.clear_faults();

    std::optional<fake::Font> accepted;
    for (const auto& f : server.fonts())
        if (f.uploaded) accepted = f;
    ASSERT_TRUE(accepted) << "the first upload did not complete";
    ASSERT_TRUE(local.count(accepted->sha256));
    ASSERT_TRUE(server.remove_font(accepted->id));
    const std::size_t requests_before = server.requests().size();

    int status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto requests = server.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.method == "POST" && r.path == "/api/sync/v1/fonts") {
            EXPECT_EQ(r.body.find(accepted->sha256), std::string::npos) << "the deleted font was registered again";
        }
    }
    for (const auto& f : server.fonts()) EXPECT_NE(f.sha256, accepted->sha256) << "the deleted font is back online";
    EXPECT_EQ(server.fonts().size(), 1u) << "the second font was not uploaded by the next run";
    EXPECT_TRUE(stored().excluded_local_font_hashes.count(accepted->sha256));
}

// Saved projects: each file written is recorded before the next one is written, so after a kill it
// is neither fetched again (the user deleted it meanwhile) nor taken for the user's own file (which
// would stay behind when the project leaves).
TEST_F(SyncKill, ProjectFilesWrittenBeforeAKillAreRecordedAndLeaveWithTheProject) {
    auto device = connect();
    change([](config::AppConfig& c) { c.sync_projects = true; });
    std::vector<fake::ProjectFile> files;
    for (std::string name : {"a", "b", "c"})
        files.push_back({"", "design", std::nullopt, name + ".svg", "<svg>" + name + "</svg>", std::nullopt});
    auto garden = server.add_project("garden", "Garden", files);
    // Two files arrive; the third is held until the child is dead.
    server.fault(Fault::on("GET", "/blob/*", fake::Host::Storage).times(2));
    server.fault(Fault::on("GET", "/blob/*", fake::Host::Storage).hold());
    namespace fs = std::filesystem;
    // The second file is placed while the third downloads: the kill comes once it is recorded
    // (noted with the name it took, after the note of the name it was about to take).
    const fs::path journal = config::app_data_dir().value() / projects::JOURNAL_FILE;
    ASSERT_TRUE(kill_child_at_hold(device.token, [&] {
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             read_file(journal).find(R"("path":"b.svg"})") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
    })) << "the child never reached the third download";
    ASSERT_TRUE(WIFSIGNALED(killed));
    const fs::path folder = projects_dir / "Garden";
    ASSERT_TRUE(fs::exists(folder / "a.svg"));
    ASSERT_TRUE(fs::exists(folder / "b.svg"));

    fs::remove(folder / "b.svg");  // the user's choice: not fetched again
    server.clear_faults();
    server.clear_log();
    int status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(server.storage_requests().size(), 1u);
    EXPECT_FALSE(fs::exists(folder / "b.svg"));
    auto state = projects::load_state();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(state->projects.size(), 1u);
    std::vector<std::pair<std::string, bool>> tracked;
    for (const auto& f : state->projects[0].files) tracked.emplace_back(f.path, f.adopted);
    EXPECT_EQ(tracked, (std::vector<std::pair<std::string, bool>>{{"a.svg", false}, {"b.svg", false}, {"c.svg", false}}));

    ASSERT_TRUE(server.remove_project(garden.id));
    status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(config::app_data_dir().value() / projects::JOURNAL_FILE));
}

// Deleted here, then killed while the run's check-in is in flight: the skip was stored before the
// graphics state forgot the graphic, so the next run does not download it again.
TEST_F(SyncKill, AGraphicDeletedHereStaysDeletedAfterAKillDuringTheCheckIn) {
    auto device = connect();
    ASSERT_NO_FATAL_FAILURE(sync_star(device.token));

    fs::remove(graphics_dir / "Star.svg");
    server.fault(Fault::on("POST", "/api/sync/v1/devices/check-in").hold());
    ASSERT_TRUE(kill_child_at_hold(device.token)) << "the child never reached the check-in";
    expect_star_left_deleted(device.token);
}

// Killed while a new graphic downloads, after the deletion here was noted but before the graphics
// state was saved: when the user then asks for the skipped graphics (which empties the skipped
// ids), the next run downloads the deleted graphic again instead of taking it as deleted anew.
TEST_F(SyncKill, AGraphicDeletedHereBeforeAKillComesBackWhenTheUserRestoresIt) {
    auto device = connect();
    ASSERT_NO_FATAL_FAILURE(sync_star(device.token));

    fs::remove(graphics_dir / "Star.svg");
    const std::string comet = server.add_graphic("Comet", "My Uploads", "<svg>comet</svg>").id;
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/" + comet).hold());
    ASSERT_TRUE(kill_child_at_hold(device.token)) << "the child never reached the download";
    ASSERT_TRUE(WIFSIGNALED(killed));
    server.clear_faults();
    ASSERT_EQ(stored().skipped_graphic_ids, std::set<std::string>{star});

    ASSERT_TRUE(commands::restore_skipped_graphics().ok());
    int status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(graphics_dir / "Star.svg"), "<svg>star</svg>");
    EXPECT_EQ(read_file(graphics_dir / "Comet.svg"), "<svg>comet</svg>");
    EXPECT_TRUE(stored().skipped_graphic_ids.empty());
    EXPECT_TRUE(stored().restored_graphic_ids.empty());
}

// Killed at the flush of the graphics journal once it notes the drop of a graphic deleted here:
// its skip was stored before that note, so the next run leaves it deleted.
TEST_F(SyncKill, AGraphicDeletedHereStaysDeletedAfterAKillAtTheNoteOfItsDrop) {
    auto device = connect();
    ASSERT_NO_FATAL_FAILURE(sync_star(device.token));

    fs::remove(graphics_dir / "Star.svg");
    ASSERT_TRUE(kill_child_once_written(device.token, "graphics-state.journal", R"({"drop":")" + star + "\"}"))
        << "the child never noted the drop";
    expect_star_left_deleted(device.token);
}

// Killed at the flush after the skip of a graphic deleted here was stored, before the journal
// noted its drop, so the state still tracks it; the user then asks for the skipped graphics. The
// next run downloads it again instead of taking it as deleted anew, and a file the user put back
// himself at its place stays the tracked graphic, neither uploaded as new nor downloaded over.
TEST_F(SyncKill, AGraphicAskedBackAfterAKillBetweenItsSkipAndItsDropComesBack) {
    auto device = connect();
    ASSERT_NO_FATAL_FAILURE(sync_star(device.token));
    const std::string bytes = "<svg>star</svg>";
    for (const bool put_back : {false, true}) {
        SCOPED_TRACE(put_back ? "put back by the user" : "left deleted");
        fs::remove(graphics_dir / "Star.svg");
        ASSERT_TRUE(kill_child_once_written(device.token, "config.json", star)) << "the child never stored the skip";
        ASSERT_TRUE(WIFSIGNALED(killed));
        auto state = graphics::load_state();
        ASSERT_TRUE(state.ok()) << state.error();
        ASSERT_EQ(state->items.size(), 1u) << "the drop was noted before the kill";
        ASSERT_EQ(stored().skipped_graphic_ids, std::set<std::string>{star});

        auto restored = commands::restore_skipped_graphics();
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->result_json, "1");
        if (put_back) std::ofstream(graphics_dir / "Star.svg", std::ios::binary) << bytes;
        server.clear_log();
        int status = wait_for(start_child(device.token));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        EXPECT_EQ(read_file(graphics_dir / "Star.svg"), bytes);
        EXPECT_EQ(server.requests("/api/sync/v1/graphics/" + star).size(), put_back ? 0u : 1u);
        for (const auto& r : server.requests("/api/sync/v1/graphics")) EXPECT_EQ(r.method, "GET") << r.path;
        EXPECT_EQ(server.graphics().size(), 1u);
        state = graphics::load_state();
        ASSERT_TRUE(state.ok()) << state.error();
        ASSERT_EQ(state->items.size(), 1u);
        EXPECT_EQ(state->items[0].id, star);
        EXPECT_EQ(state->items[0].path, "Star.svg");
        auto c = stored();
        EXPECT_TRUE(c.skipped_graphic_ids.empty());
        EXPECT_TRUE(c.restored_graphic_ids.empty());
    }
}

// A kill after a project file took its name and before that name was noted: the next run knows it
// as the program's by the name it was about to take and its size, so it is never adopted as the
// user's own and leaves with the project.
TEST_F(SyncKill, AProjectFileKilledBeforeTheNoteOfItsNameLeavesWithTheProject) {
    auto device = connect();
    change([](config::AppConfig& c) { c.sync_projects = true; });
    auto garden = server.add_project(
        "garden", "Garden",
        {{"", "design", std::nullopt, "a.svg", "<svg>a</svg>", 100},  // listed with another size than its bytes
         {"", "design", std::nullopt, "b.svg", "<svg>b</svg>", std::nullopt}});
    const fs::path folder = projects_dir / "Garden";
    // The project folder is first flushed once a.svg has its name, before the note of it.
    ASSERT_TRUE(kill_child_at_flush(device.token, folder)) << "the child never flushed the project folder";
    ASSERT_TRUE(WIFSIGNALED(killed));
    ASSERT_EQ(read_file(folder / "a.svg"), "<svg>a</svg>");
    ASSERT_FALSE(fs::exists(folder / "b.svg"));
    auto state = projects::load_state();
    ASSERT_TRUE(state.ok()) << state.error();
    for (const auto& p : state->projects) EXPECT_TRUE(p.files.empty()) << "a.svg was noted as written";

    int status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    state = projects::load_state();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(state->projects.size(), 1u);
    std::vector<std::pair<std::string, bool>> tracked;
    for (const auto& f : state->projects[0].files) tracked.emplace_back(f.path, f.adopted);
    EXPECT_EQ(tracked, (std::vector<std::pair<std::string, bool>>{{"a.svg", false}, {"b.svg", false}}));

    ASSERT_TRUE(server.remove_project(garden.id));
    status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(folder)) << "a file the program wrote stayed behind";
}

// A kill after a project file's name was noted as about to be taken and before the rename, then a
// file of the user's at that name with the same size: the next run does not take it for the
// program's (its bytes are not the ones noted), adopts it without fetching the project's file, and
// it stays when the project leaves online.
TEST_F(SyncKill, AUsersFileOfTheSameSizeAtANameNotedBeforeAKillStaysTheUsers) {
    auto device = connect();
    change([](config::AppConfig& c) { c.sync_projects = true; });
    auto garden = server.add_project("garden", "Garden",
                                     {{"", "design", std::nullopt, "a.svg", "<svg>a</svg>", std::nullopt},
                                      {"", "design", std::nullopt, "b.svg", "<svg>b</svg>", std::nullopt}});
    const fs::path folder = projects_dir / "Garden";
    // The journal is first flushed with the note of the name a.svg is about to take.
    const fs::path journal = config::app_data_dir().value() / projects::JOURNAL_FILE;
    ASSERT_TRUE(kill_child_at_flush(device.token, journal)) << "the child never noted a file";
    ASSERT_TRUE(WIFSIGNALED(killed));
    ASSERT_NE(read_file(journal).find(R"("placing":{"id")"), std::string::npos);
    ASSERT_FALSE(fs::exists(folder / "a.svg"));
    std::ofstream(folder / "a.svg", std::ios::binary) << "<svg>A</svg>";  // the user's, of the same size

    server.clear_log();
    int status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // b.svg alone is fetched, never a.svg. Counted by file: the killed child's fetch of b.svg, ahead
    // of its turn, may reach the log only now.
    std::set<std::string> fetched;
    for (const auto& r : server.storage_requests())
        for (const auto& f : garden.files)
            if (r.path.ends_with("/" + f.id)) fetched.insert(f.filename);
    EXPECT_EQ(fetched, std::set<std::string>{"b.svg"});
    auto state = projects::load_state();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(state->projects.size(), 1u);
    std::vector<std::pair<std::string, bool>> tracked;
    for (const auto& f : state->projects[0].files) tracked.emplace_back(f.path, f.adopted);
    EXPECT_EQ(tracked, (std::vector<std::pair<std::string, bool>>{{"a.svg", true}, {"b.svg", false}}));

    ASSERT_TRUE(server.remove_project(garden.id));
    status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(folder / "a.svg"), "<svg>A</svg>");
    EXPECT_FALSE(fs::exists(folder / "b.svg"));
}
