// A sync run killed outright (SIGKILL) while a download is in flight, then run again in a fresh
// process: the state files still parse, no partial font sits under a final name, and the second
// run finishes the work. The runs are this test program itself in a child mode.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "library/graphics.h"
#include "library/projects.h"
#include "sync_fixture.h"

using namespace std::chrono_literals;
using fake::Fault;
namespace cs = credentials::store;

extern char** environ;

namespace {

constexpr const char* TOKEN_VARIABLE = "CDV_TEST_SYNC_CHILD_TOKEN";

// Starts this program running only the child test below, with the device token in its
// environment. The rest of the environment (data and font folders) is inherited.
pid_t start_child(const std::string& token) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {exe, "--gtest_filter=SyncKillChild.DISABLED_RunsOneSync",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind(TOKEN_VARIABLE, 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(TOKEN_VARIABLE) + "=" + token);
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

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

class SyncKill : public test_support::SyncTest {};

}  // namespace

// The child: one manual sync as the program would run it. Only run through start_child.
TEST(SyncKillChild, DISABLED_RunsOneSync) {
    const char* token = ::getenv(TOKEN_VARIABLE);
    if (!token) GTEST_SKIP() << "runs only as the child of SyncKill";
    auto store = std::make_shared<test_support::MemoryStore>();
    cs::use_operations(store->operations(store));
    ASSERT_TRUE(cs::save(token).ok());
    // As the program installs them; the settings decide which run.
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

    pid_t child = start_child(device.token);
    ASSERT_GT(child, 0);
    bool held = server.await_held(1, 60s);
    // The first font is placed while the second downloads: the kill comes once it has its name.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         held && font_files().empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    ::kill(child, SIGKILL);
    int status = wait_for(child);
    server.release_held();
    ASSERT_TRUE(held) << "the child never reached the second download";
    ASSERT_TRUE(WIFSIGNALED(status));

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
    status = wait_for(start_child(device.token));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(font_files(), catalog);
    EXPECT_EQ(manifest().size(), 3u);
    EXPECT_TRUE(stored().last_sync_at);
    EXPECT_TRUE(server.device(device.id)->last_check_in);
}

// Saved projects: each file written is recorded before the next one starts, so after a kill it is
// neither fetched again (the user deleted it meanwhile) nor taken for the user's own file (which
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
    pid_t child = start_child(device.token);
    ASSERT_GT(child, 0);
    bool held = server.await_held(1, 60s);
    ::kill(child, SIGKILL);
    int status = wait_for(child);
    server.release_held();
    ASSERT_TRUE(held) << "the child never reached the third download";
    ASSERT_TRUE(WIFSIGNALED(status));
    namespace fs = std::filesystem;
    const fs::path folder = projects_dir / "Garden";
    ASSERT_TRUE(fs::exists(folder / "a.svg"));
    ASSERT_TRUE(fs::exists(folder / "b.svg"));

    fs::remove(folder / "b.svg");  // the user's choice: not fetched again
    server.clear_faults();
    server.clear_log();
    status = wait_for(start_child(device.token));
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
