#include "library/projects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <set>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fake_server/fake_cindral.h"
#include "flush_faults.h"
#include "util/threads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using fake::Fault;
using fake::Host;
using fake::ProjectFile;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether the thread `tid` of this process is blocked in a futex wait (a join, a lock, a
// condition), as the kernel reports the call a thread sits in.
bool waiting_on_futex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
}

void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

void set_age(const fs::path& p, std::chrono::seconds age) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(age.count());
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::chrono::seconds age_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return std::chrono::seconds(::time(nullptr) - st.st_mtim.tv_sec);
}

// Every entry below `root`, as "/"-separated relative paths (links not followed), sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// A data folder, a projects folder beside an "outside" folder no run may touch, the fake service
// and a paired computer.
class Projects : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-projects-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        data_ = root_ / "data";
        folder_ = root_ / "Cindral Projects";
        outside_ = root_ / "outside";
        fs::create_directories(outside_);
        ::setenv("CDV_DESKTOP_DATA_DIR", data_.c_str(), 1);
        device_ = server.add_device("Studio");
    }
    void TearDown() override {
        config::test_hooks::set_flush_for_tests(nullptr);
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        fs::remove_all(root_);
    }

    api::Result<projects::ProjectsOutcome> run(std::optional<std::string> device_id = std::nullopt,
                                               std::string server_url = {}) {
        auto client = api::ApiClient::with_timeouts(server.base_url(), device_.token, api::SYNC_TIMEOUTS);
        EXPECT_TRUE(client.ok());
        progress_.clear();
        return projects::sync_projects(*client, device_id.value_or(device_.id),
                                       server_url.empty() ? server.base_url() : server_url, folder_,
                                       [this](std::string_view stage, std::uint64_t done, std::uint64_t total) {
                                           progress_.push_back({std::string(stage), done, total});
                                       });
    }
    projects::ProjectsOutcome run_ok() {
        auto r = run();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : projects::ProjectsOutcome{};
    }
    projects::ProjectsState state() {
        auto s = projects::load_state();
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        return s.ok() ? *s : projects::ProjectsState{};
    }
    std::size_t file_requests() { return server.requests("/api/sync/v1/projects/files/*").size(); }
    fs::path holding() { return data_ / "Removed projects"; }

    fake::Cindral server;
    fake::Device device_;
    fs::path root_, data_, folder_, outside_;
    struct Step {
        std::string stage;
        std::uint64_t done, total;
        bool operator==(const Step&) const = default;
    };
    std::vector<Step> progress_;
};

ProjectFile design(std::string name, std::string bytes) { return ProjectFile{"", "design", std::nullopt, name, bytes, std::nullopt}; }
ProjectFile ready(std::optional<std::string> machine, std::string name, std::string bytes) {
    return ProjectFile{"", "ready", std::move(machine), name, bytes, std::nullopt};
}

// ---- projects-state.json and the queries

TEST_F(Projects, StateFileReadingTable) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::optional<std::string> text;  // absent: no file
        bool ok;
        std::size_t projects;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, 0},
        {"{}", true, 0},
        {R"({"deviceId":null,"projects":[{"id":")" + id + R"(","title":"T","folder":"T","url":"u","files":[]}]})", true, 1},
        {R"({"projects":[{"id":")" + id + R"(","title":"T","folder":"T","files":[]}]})", false, 0},
        {R"({"projects":[],"projects":[]})", false, 0},
        {R"({"projects":[{"id":"not-a-uuid","title":"T","folder":"T","url":"u","files":[]}]})", false, 0},
        {"{", false, 0},
    };
    for (const auto& c : cases) {
        fs::remove(data_ / "projects-state.json");
        if (c.text) spit(data_ / "projects-state.json", *c.text);
        auto s = projects::load_state();
        ASSERT_EQ(s.ok(), c.ok) << c.text.value_or("(no file)");
        if (s.ok()) {
            EXPECT_EQ(s->projects.size(), c.projects);
            if (c.projects) {
                EXPECT_EQ(s->projects[0].missing, 0u);
            }
        } else {
            EXPECT_EQ(s.error().rfind("Could not parse " + (data_ / "projects-state.json").string() + ": ", 0), 0u)
                << s.error();
        }
    }
}

TEST_F(Projects, StateIsWrittenInFixedKeyOrderAndQueried) {
    projects::ProjectsState s;
    s.device_id = device_.id;
    s.projects.push_back({"0f8fad5b-d9cb-469f-a165-70867728950e", "Bench", "Bench", "https://x/projects/bench",
                          {{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "Ready to run/Laser/cut.svg"},
                           {"6ba7b812-9dad-11d1-80b4-00c04fd430c8", "plan.svg", true}},
                          2});
    s.projects.push_back({"16fd2706-8baf-433b-82eb-8c7fada847da", "Evil", "../outside", "u", {}, 0});
    ASSERT_TRUE(projects::save_state(s).ok());
    EXPECT_EQ(slurp(data_ / "projects-state.json"),
              "{\n  \"deviceId\": \"" + device_.id +
                  "\",\n  \"projects\": [\n    {\n      \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
                  "      \"title\": \"Bench\",\n      \"folder\": \"Bench\",\n      \"url\": \"https://x/projects/bench\",\n"
                  "      \"files\": [\n        {\n          \"id\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
                  "          \"path\": \"Ready to run/Laser/cut.svg\"\n        },\n        {\n"
                  "          \"id\": \"6ba7b812-9dad-11d1-80b4-00c04fd430c8\",\n          \"path\": \"plan.svg\",\n"
                  "          \"adopted\": true\n        }\n      ],\n      \"missing\": 2\n    },\n"
                  "    {\n      \"id\": \"16fd2706-8baf-433b-82eb-8c7fada847da\",\n      \"title\": \"Evil\",\n"
                  "      \"folder\": \"../outside\",\n      \"url\": \"u\",\n      \"files\": [],\n      \"missing\": 0\n"
                  "    }\n  ]\n}");
    EXPECT_EQ(state(), s);

    // The folder query: the folder whether or not it exists; never for an entry that would leave
    // the projects folder; the same sentence as for an unknown id.
    EXPECT_EQ(*projects::project_folder(folder_, "0F8FAD5B-D9CB-469F-A165-70867728950E"), folder_ / "Bench");
    EXPECT_EQ(projects::project_folder(folder_, "16fd2706-8baf-433b-82eb-8c7fada847da").error(),
              "That project is not on this computer.");
    EXPECT_EQ(projects::project_folder(folder_, "6ba7b810-9dad-11d1-80b4-00c04fd430c8").error(),
              "That project is not on this computer.");

    auto views = projects::project_views(s.projects);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(projects::to_json(views[0]).dump(),
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Bench","folder":"Bench",)"
              R"("url":"https://x/projects/bench","fileCount":2,"missing":2})");
}

// Files noted as written follow the saved state: a torn last line is passed over and does not
// swallow the next note, another device's notes start its tracking afresh, and a save folds them.
TEST_F(Projects, NotedFilesFollowTheSavedStateUntilTheNextSave) {
    const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e", b = "16fd2706-8baf-433b-82eb-8c7fada847da";
    projects::ProjectsState saved;
    saved.device_id = device_.id;
    saved.projects.push_back({a, "A", "A", "u", {{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "1.svg", true}}, 0});
    ASSERT_TRUE(projects::save_state(saved).ok());
    const fs::path journal = data_ / "projects-state.journal";

    const projects::TrackedProject project_b{b, "B", "B", "ub", {}, 0};
    ASSERT_TRUE(projects::note_written(device_.id, saved.projects[0], {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "2.svg"}).ok());
    std::ofstream(journal, std::ios::app) << R"({"deviceId":")" << device_.id << R"(","file":{"id")";  // cut short
    ASSERT_TRUE(projects::note_written(device_.id, project_b, {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "Ready to run/Laser/3.gc"}).ok());
    ASSERT_TRUE(projects::note_written(device_.id, project_b, {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "again"}).ok());
    auto expected = saved;
    expected.projects[0].files.push_back({"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "2.svg"});
    expected.projects.push_back(project_b);
    expected.projects[1].files.push_back({"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "Ready to run/Laser/3.gc"});
    EXPECT_EQ(state(), expected);

    const std::string other = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
    ASSERT_TRUE(projects::note_written(other, project_b, {"6ba7b813-9dad-11d1-80b4-00c04fd430c8", "4.svg"}).ok());
    auto afresh = state();
    EXPECT_EQ(afresh.device_id, other);
    ASSERT_EQ(afresh.projects.size(), 1u);
    EXPECT_EQ(afresh.projects[0].files, (std::vector<projects::TrackedFile>{{"6ba7b813-9dad-11d1-80b4-00c04fd430c8", "4.svg"}}));

    ASSERT_TRUE(projects::save_state(saved).ok());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(state(), saved);
}

TEST(ProjectsText, LinkFileEscapesAndDropsWhatXmlCannotHold) {
    EXPECT_EQ(projects::link_file_text("https://c.example/projects/a&b<c>d\x01\x7f" "e\xef\xbf\xbe" "f"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict><key>URL</key><string>https://c.example/projects/a&amp;b&lt;c&gt;d\x7f"
              "ef</string></dict></plist>\n");
    EXPECT_EQ(projects::project_url("https://c.example//", "bench"), "https://c.example/projects/bench");
}

// ---- the run

TEST_F(Projects, FirstRunDownloadsFoldersFilesAndLinkFiles) {
    // With nothing saved online only the state is written; the projects folder is not made.
    EXPECT_EQ(run_ok().remote_count, 0u);
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_TRUE(fs::exists(data_ / "projects-state.json"));
    const auto saved_at = fs::last_write_time(data_ / "projects-state.json");

    auto bench = server.add_project("bench-1", "Bench: 1", {design("plan.svg", "<svg/>"), ready("CO2: 60W", "cut.lbrn", "CUT"),
                                                            ready(std::nullopt, "engrave.gc", "G1")});
    auto sign = server.add_project("sign", "Sign", {design("sign.svg", "<svg>sign</svg>")});

    auto out = run_ok();
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.remote_count, 2u);
    EXPECT_EQ(out.downloaded, 4u);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(tree(folder_), (std::vector<std::string>{
                                 "Bench_ 1", "Bench_ 1/Open on Cindral.webloc", "Bench_ 1/Ready to run",
                                 "Bench_ 1/Ready to run/CO2_ 60W", "Bench_ 1/Ready to run/CO2_ 60W/cut.lbrn",
                                 "Bench_ 1/Ready to run/Laser", "Bench_ 1/Ready to run/Laser/engrave.gc",
                                 "Bench_ 1/plan.svg", "Sign", "Sign/Open on Cindral.webloc", "Sign/sign.svg"}));
    EXPECT_EQ(slurp(folder_ / "Bench_ 1/Ready to run/CO2_ 60W/cut.lbrn"), "CUT");
    EXPECT_EQ(slurp(folder_ / "Sign/Open on Cindral.webloc"),
              projects::link_file_text(server.base_url() + "/projects/sign"));
    // The ready files were asked for as ready, the design file as design, storage without the token.
    for (const auto& r : server.requests("/api/sync/v1/projects/files/*"))
        EXPECT_EQ(r.query_value("source"), r.path.find(bench.files[0].id) != std::string::npos ||
                                                   r.path.find(sign.files[0].id) != std::string::npos
                                               ? "design"
                                               : "ready");
    for (const auto& r : server.storage_requests()) EXPECT_FALSE(r.header("Authorization"));

    auto s = state();
    EXPECT_EQ(s.device_id, device_.id);
    ASSERT_EQ(s.projects.size(), 2u);
    EXPECT_EQ(s.projects[0].folder, "Bench_ 1");
    EXPECT_EQ(s.projects[0].url, server.base_url() + "/projects/bench-1");
    EXPECT_EQ(s.projects[0].files.size(), 3u);
    EXPECT_EQ(s.projects[0].files[1].path, "Ready to run/CO2_ 60W/cut.lbrn");
    EXPECT_EQ(progress_.back(), (Step{"projects", 4, 4}));
    EXPECT_EQ(progress_.size(), 4u);
    // The journal's notes are the state: the state file is not written again to repeat them.
    EXPECT_TRUE(fs::exists(data_ / "projects-state.journal"));
    EXPECT_EQ(fs::last_write_time(data_ / "projects-state.json"), saved_at);

    // Nothing changed online: the listing only, no transfer, the same state.
    server.clear_log();
    auto again = run_ok();
    EXPECT_EQ(again.downloaded, 0u);
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_TRUE(server.storage_requests().empty());
    EXPECT_EQ(state(), s);
}

TEST_F(Projects, ChangedOnlineKeepsTheFolderAndFetchesOnlyNewFiles) {
    auto p = server.add_project("bench", "Bench", {design("plan.svg", "v1")});
    run_ok();
    spit(folder_ / "Bench/plan.svg", "edited here");  // never fetched again
    fs::remove(folder_ / "Bench/Open on Cindral.webloc");
    spit(folder_ / "Bench/Open on Cindral.webloc", "the user's own");

    auto files = server.projects()[0].files;
    files.push_back(design("extra.svg", "new"));
    ASSERT_TRUE(server.update_project(p.id, "Bench v2", files));
    server.clear_log();
    auto out = run_ok();
    EXPECT_EQ(out.downloaded, 1u);
    EXPECT_EQ(file_requests(), 1u);
    EXPECT_EQ(slurp(folder_ / "Bench/plan.svg"), "edited here");
    EXPECT_EQ(slurp(folder_ / "Bench/extra.svg"), "new");
    EXPECT_EQ(slurp(folder_ / "Bench/Open on Cindral.webloc"), "the user's own");
    EXPECT_FALSE(fs::exists(folder_ / "Bench v2"));
    EXPECT_EQ(state().projects[0].title, "Bench v2");
    EXPECT_EQ(state().projects[0].folder, "Bench");

    // The user deleted the whole folder: it comes back with a link file, the files do not.
    fs::remove_all(folder_ / "Bench");
    server.clear_log();
    run_ok();
    EXPECT_EQ(tree(folder_), (std::vector<std::string>{"Bench", "Bench/Open on Cindral.webloc"}));
    EXPECT_EQ(file_requests(), 0u);
}

std::string utc_stamp(std::time_t t) {
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H%M%S", &tm);
    return buf;
}

// The one entry of the holding folder whose name ends with `suffix`.
fs::path held_entry(const fs::path& holding, std::string_view suffix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(holding))
        if (e.path().filename().string().ends_with(suffix)) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u) << suffix;
    return found.empty() ? holding / "none" : found[0];
}

// Only what the program placed leaves: the user's own files (a folder the user already had, taken
// over by a new project of the same title) stay where they are.
TEST_F(Projects, DeletedOnlineMovesWhatTheProgramPlacedToTheHoldingFolderThenPrunes) {
    spit(folder_ / "Old/my notes.txt", "the user's");
    auto old = server.add_project("old", "Old", {design("a.svg", "A"), ready("Laser", "cut.gc", "G1"), ready("CO2", "b.gc", "B")});
    auto clean = server.add_project("clean", "Clean", {design("c.svg", "C"), ready(std::nullopt, "d.gc", "D")});
    auto gone = server.add_project("gone", "Gone", {});
    server.add_project("stays", "Stays", {});
    run_ok();
    spit(folder_ / "Old/Ready to run/Laser/own.gc", "the user's too");
    set_age(folder_ / "Old", std::chrono::hours(24 * 90));
    fs::remove_all(folder_ / "Gone");  // already gone here: simply dropped
    spit(holding() / "2020-01-01 000000 Ancient/x", "x");
    set_age(holding() / "2020-01-01 000000 Ancient", std::chrono::hours(24 * 31));
    spit(holding() / "Recent/x", "x");
    set_age(holding() / "Recent", std::chrono::hours(24 * 29));
    // Every name "Clean" could take in the next two minutes is taken: it gets " (2)".
    for (int k = 0; k < 120; ++k) fs::create_directories(holding() / (utc_stamp(::time(nullptr) + k) + " Clean"));

    for (const auto& id : {old.id, clean.id, gone.id}) ASSERT_TRUE(server.remove_project(id));
    // The time in the holding name is UTC whatever the local zone.
    ::setenv("TZ", "Etc/GMT-14", 1);
    ::tzset();
    std::string before = utc_stamp(::time(nullptr));
    auto out = run_ok();
    std::string after = utc_stamp(::time(nullptr));
    ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(out.removed, 3u);
    EXPECT_TRUE(out.errors.empty());
    ASSERT_EQ(state().projects.size(), 1u);

    EXPECT_EQ(tree(folder_ / "Old"), (std::vector<std::string>{"Ready to run", "Ready to run/Laser",
                                                               "Ready to run/Laser/own.gc", "my notes.txt"}));
    EXPECT_FALSE(fs::exists(folder_ / "Clean"));  // left empty, so it goes
    fs::path old_held = held_entry(holding(), " Old");
    EXPECT_EQ(tree(old_held), (std::vector<std::string>{"Open on Cindral.webloc", "Ready to run", "Ready to run/CO2",
                                                        "Ready to run/CO2/b.gc", "Ready to run/Laser",
                                                        "Ready to run/Laser/cut.gc", "a.svg"}));
    std::string stamp = old_held.filename().string().substr(0, 17);
    EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
    EXPECT_LT(age_of(old_held), std::chrono::seconds(60));  // not pruned in the same run
    EXPECT_EQ(tree(held_entry(holding(), " Clean (2)")),
              (std::vector<std::string>{"Open on Cindral.webloc", "Ready to run", "Ready to run/Laser",
                                        "Ready to run/Laser/d.gc", "c.svg"}));
    EXPECT_FALSE(fs::exists(holding() / "2020-01-01 000000 Ancient"));
    EXPECT_TRUE(fs::exists(holding() / "Recent"));

    for (const auto& e : fs::directory_iterator(holding()))
        if (e.path().filename() != "Recent") set_age(e.path(), std::chrono::hours(24 * 31));
    run_ok();
    EXPECT_EQ(tree(holding()), (std::vector<std::string>{"Recent", "Recent/x"}));
}

// A user's file that the project's file of the same size adopted is the user's: it stays when the
// project leaves online, and only what the program wrote goes.
TEST_F(Projects, AnAdoptedFileStaysWhenItsProjectLeaves) {
    spit(folder_ / "Garden/part1.svg", "mine!");
    spit(folder_ / "Garden/Ready to run/Laser/cut.gc", "my G1");
    auto garden = server.add_project("garden", "Garden", {design("part1.svg", "other"), design("part2.svg", "two"),
                                                          ready(std::nullopt, "cut.gc", "their")});
    auto out = run_ok();
    EXPECT_EQ(out.downloaded, 1u);
    EXPECT_EQ(server.storage_requests().size(), 1u);
    std::vector<std::pair<std::string, bool>> files;
    const auto tracked = state();
    for (const auto& f : tracked.projects[0].files) files.emplace_back(f.path, f.adopted);
    EXPECT_EQ(files, (std::vector<std::pair<std::string, bool>>{
                         {"part1.svg", true}, {"part2.svg", false}, {"Ready to run/Laser/cut.gc", true}}));

    ASSERT_TRUE(server.remove_project(garden.id));
    out = run_ok();
    EXPECT_EQ(out.removed, 1u);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(tree(folder_ / "Garden"),
              (std::vector<std::string>{"Ready to run", "Ready to run/Laser", "Ready to run/Laser/cut.gc", "part1.svg"}));
    EXPECT_EQ(slurp(folder_ / "Garden/part1.svg"), "mine!");
    EXPECT_EQ(slurp(folder_ / "Garden/Ready to run/Laser/cut.gc"), "my G1");
    EXPECT_EQ(tree(held_entry(holding(), " Garden")), (std::vector<std::string>{"Open on Cindral.webloc", "part2.svg"}));
    EXPECT_TRUE(state().projects.empty());
}

// After the run, links took the places of the program's files and folders: the move follows none
// of them, and what they point to stays where it is.
TEST_F(Projects, LeavingNeverFollowsALinkInTheProjectFolder) {
    auto a = server.add_project("a", "A", {design("a.svg", "A"), ready("Laser", "cut.gc", "G1")});
    auto b = server.add_project("b", "B", {design("b.svg", "B")});
    run_ok();
    spit(outside_ / "Laser/cut.gc", "elsewhere");
    spit(outside_ / "a.svg", "elsewhere");
    fs::remove_all(folder_ / "A/Ready to run/Laser");
    fs::create_directory_symlink(outside_ / "Laser", folder_ / "A/Ready to run/Laser");
    fs::remove(folder_ / "A/a.svg");
    fs::create_symlink(outside_ / "a.svg", folder_ / "A/a.svg");
    fs::rename(folder_ / "B", outside_ / "B");
    fs::create_directory_symlink(outside_ / "B", folder_ / "B");
    auto before = tree(outside_);

    ASSERT_TRUE(server.remove_project(a.id));
    ASSERT_TRUE(server.remove_project(b.id));
    auto out = run_ok();
    EXPECT_EQ(out.removed, 2u);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(tree(outside_), before);
    EXPECT_TRUE(fs::is_symlink(folder_ / "A/a.svg"));
    EXPECT_TRUE(fs::is_symlink(folder_ / "A/Ready to run/Laser"));
    EXPECT_TRUE(fs::is_symlink(folder_ / "B"));
    EXPECT_EQ(tree(held_entry(holding(), " A")), (std::vector<std::string>{"Open on Cindral.webloc"}));
    EXPECT_TRUE(state().projects.empty());
}

TEST_F(Projects, TwoTitlesThatDifferInCaseGetTwoFolders) {
    server.add_project("a", "Logo", {design("a.svg", "A")});
    server.add_project("b", "logo", {design("a.svg", "B")});
    server.add_project("c", "Bench 1.5", {});
    server.add_project("d", "bench 1.5", {});
    run_ok();
    EXPECT_EQ(slurp(folder_ / "Logo/a.svg"), "A");
    EXPECT_EQ(slurp(folder_ / "logo (2)/a.svg"), "B");
    EXPECT_TRUE(fs::is_directory(folder_ / "bench 1 (2).5"));
}

TEST_F(Projects, HostileNamesFromTheServiceStayInsideTheirFolder) {
    std::string huge(300, 'x');
    server.add_project("../../x", "../..", {design("../../outside/evil.svg", "1"), ready("../..", "/etc/passwd", "2"),
                                            design("a\0b"s, "3"), design(huge, "4")});
    server.add_project("slash", "/", {design("..", "5")});
    auto out = run_ok();
    EXPECT_EQ(out.downloaded, 5u);
    EXPECT_TRUE(tree(outside_).empty());
    EXPECT_EQ(tree(folder_), (std::vector<std::string>{"_", "_._", "_._/Open on Cindral.webloc", "_._/Ready to run",
                                                       "_._/Ready to run/_._", "_._/Ready to run/_._/_etc_passwd",
                                                       "_._/_._.._outside_evil.svg", "_._/a_b", "_._/" + huge.substr(0, 120),
                                                       "_/Open on Cindral.webloc", "_/file"}));
    // The page address carries the slug as the server sent it; the link file is still one string.
    EXPECT_EQ(state().projects[0].url, server.base_url() + "/projects/../../x");
}

TEST_F(Projects, HostileFolderNamesInTheStateFileAreNeverTouched) {
    auto online = server.add_project("on", "On", {design("a.svg", "A")});
    auto fine = server.add_project("fine", "Fine", {design("b.svg", "B")});
    spit(outside_ / "keep.txt", "keep");
    projects::ProjectsState s;
    s.device_id = device_.id;
    s.projects.push_back({online.id, "On", "../outside", "u", {}, 0});
    s.projects.push_back({"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "Off", "..", "u", {}, 0});
    s.projects.push_back({"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "Off2", "a/b", "u", {}, 0});
    ASSERT_TRUE(projects::save_state(s).ok());

    auto out = run_ok();
    EXPECT_EQ(tree(outside_), (std::vector<std::string>{"keep.txt"}));
    EXPECT_FALSE(fs::exists(holding()) && !fs::is_empty(holding()));
    EXPECT_EQ(out.errors.size(), 3u);
    EXPECT_EQ(out.removed, 0u);
    ASSERT_TRUE(out.last_error);
    EXPECT_EQ(slurp(folder_ / "Fine/b.svg"), "B");  // the rest of the file still counts
    auto after = state();
    ASSERT_EQ(after.projects.size(), 4u);
    EXPECT_EQ(after.projects[0].folder, "../outside");
    EXPECT_EQ(after.projects[1].id, fine.id);
    EXPECT_EQ(after.projects[2].folder, "..");
    EXPECT_EQ(projects::project_folder(folder_, online.id).error(), "That project is not on this computer.");
}

TEST_F(Projects, AdoptsOnlyARegularFileOfTheListedSizeAndNeverWritesThroughLinks) {
    server.add_project("p", "P", {design("same.svg", "12345"), design("other.svg", "abc"), design("link.svg", "L"),
                                  design("dir.svg", "D"), ready("Laser X", "r.gc", "R")});
    spit(folder_ / "P/same.svg", "54321");   // same size: adopted, not compared
    spit(folder_ / "P/other.svg", "longer");  // another size: left alone
    fs::create_directories(folder_ / "P");
    fs::create_symlink(outside_ / "target.svg", folder_ / "P/link.svg");
    fs::create_directories(folder_ / "P/dir.svg");
    fs::create_directories(folder_ / "P/Ready to run");
    fs::create_directory_symlink(outside_, folder_ / "P/Ready to run/Laser X");

    auto out = run_ok();
    EXPECT_EQ(slurp(folder_ / "P/same.svg"), "54321");
    EXPECT_EQ(slurp(folder_ / "P/other.svg"), "longer");
    EXPECT_EQ(slurp(folder_ / "P/other (2).svg"), "abc");
    EXPECT_EQ(slurp(folder_ / "P/link (2).svg"), "L");
    EXPECT_EQ(slurp(folder_ / "P/dir (2).svg"), "D");
    EXPECT_TRUE(tree(outside_).empty());
    EXPECT_EQ(out.downloaded, 3u);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].file_name, "r.gc");
    EXPECT_FALSE(out.last_error->empty());  // set at the end from the last error entry
    auto s = state();
    EXPECT_EQ(s.projects[0].missing, 1u);
    std::vector<std::string> paths;
    for (const auto& f : s.projects[0].files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"same.svg", "other (2).svg", "link (2).svg", "dir (2).svg"}));
    EXPECT_EQ(server.storage_requests().size(), 3u);  // everything but the adopted file and the refused one
}

TEST_F(Projects, ALinkFileThatIsALinkIsLeftAlone) {
    server.add_project("p", "P", {});
    fs::create_directories(folder_ / "P");
    fs::create_symlink(outside_ / "planted", folder_ / "P/Open on Cindral.webloc");
    auto out = run_ok();
    EXPECT_TRUE(out.errors.empty());
    EXPECT_TRUE(tree(outside_).empty());
    EXPECT_TRUE(fs::is_symlink(folder_ / "P/Open on Cindral.webloc"));
}

TEST_F(Projects, FileFailuresFollowTheStopRules) {
    auto p = server.add_project("p", "P", {design("missing.svg", "x"), design("big.svg", "x"), design("ok.svg", "ok")});
    auto files = server.projects()[0].files;
    files[1].listed_size = 50'000'001;
    ASSERT_TRUE(server.update_project(p.id, "P", files));
    server.fault(Fault::on("GET", "/api/sync/v1/projects/files/" + files[0].id).status(404, R"({"error":"Gone."})"));
    server.clear_log();

    auto out = run_ok();
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.downloaded, 1u);
    ASSERT_EQ(out.errors.size(), 1u);  // the 404 leaves no trace
    EXPECT_EQ(out.errors[0].message, "This file is larger than the supported size.");
    EXPECT_EQ(out.last_error, "big.svg: This file is larger than the supported size.");
    EXPECT_EQ(file_requests(), 2u);  // nothing asked for the file over the limit
    EXPECT_EQ(state().projects[0].missing, 1u);

    // The next run asks for the 404 file again, and only for it.
    server.clear_log();
    EXPECT_EQ(run_ok().downloaded, 1u);
    EXPECT_EQ(file_requests(), 1u);
}

TEST_F(Projects, ThreeNetworkFailuresInARowStopTheRunAcrossProjects) {
    server.add_project("a", "A", {design("1.svg", "1"), design("2.svg", "2")});
    server.add_project("b", "B", {design("3.svg", "3"), design("4.svg", "4")});
    run_ok();  // nothing yet to compare: start from a state with missing counts
    projects::ProjectsState s = state();
    for (auto& p : s.projects) {
        p.files.clear();
        p.missing = 7;
    }
    ASSERT_TRUE(projects::save_state(s).ok());
    for (const auto& p : server.projects())
        for (const auto& f : p.files) fs::remove(folder_ / (p.title + "/" + f.filename));

    server.clear_log();
    server.fault(Fault::on("GET", "/blob/*", Host::Storage).drop().times(3));
    auto out = run_ok();
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.downloaded, 0u);
    EXPECT_EQ(out.errors.size(), 3u);
    auto after = state();
    EXPECT_EQ(after.projects[0].missing, 2u);
    EXPECT_EQ(after.projects[1].missing, 1u);  // stopped before its second file: the count of this run so far
    EXPECT_EQ(server.storage_requests().size(), 3u);

    auto resumed = run_ok();
    EXPECT_TRUE(resumed.complete);
    EXPECT_EQ(resumed.downloaded, 4u);
}

TEST_F(Projects, RejectedCredentialAndRateLimit) {
    server.add_project("a", "A", {design("1.svg", "1"), design("2.svg", "2")});
    server.fault(Fault::on("GET", "/api/sync/v1/projects/files/*").status(401, R"({"error":"Who are you?"})"));
    auto denied = run();
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().http_status, 401);
    EXPECT_FALSE(fs::exists(data_ / "projects-state.json"));  // nothing saved

    server.clear_faults();
    server.fault(Fault::on("GET", "/api/sync/v1/projects/files/*").status(429, R"({"error":"Slow down.","code":"rate_limited"})"));
    auto limited = run_ok();
    EXPECT_FALSE(limited.complete);
    EXPECT_EQ(limited.last_error, "1.svg: Slow down.");
    EXPECT_EQ(state().projects[0].missing, 1u);
    EXPECT_FALSE(fs::exists(folder_ / "A/2.svg"));

    server.fault(Fault::on("GET", "/api/sync/v1/projects").status(503, R"({"error":"Down."})"));
    auto down = run();
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().message, "Down.");
}

// After a download the next file to fetch downloads while this one is placed, across projects:
// asked before its turn, one request at a time in the list's order; a file already there is never
// asked for. Without a thread for it, each file downloads in its turn.
TEST_F(Projects, TheNextFileDownloadsWhileOneIsPlaced) {
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "with a thread" : "out of threads");
        fs::remove_all(folder_);
        fs::remove_all(data_);
        server.clear_log();
        for (const auto& p : server.projects()) ASSERT_TRUE(server.remove_project(p.id));
        server.add_project("a", "A", {design("1.svg", "1"), design("2.svg", "two"), design("3.svg", "3")});
        server.add_project("b", "B", {design("4.svg", "4")});
        spit(folder_ / "A" / "2.svg", "two");  // already there: taken as it is
        if (!threads) util::test_hooks::fail_thread_starts(100);
        std::optional<std::size_t> asked_at_last_turn;
        auto client = api::ApiClient::with_timeouts(server.base_url(), device_.token, api::SYNC_TIMEOUTS);
        ASSERT_TRUE(client.ok());
        auto out = projects::sync_projects(
            *client, device_.id, server.base_url(), folder_, [&](std::string_view, std::uint64_t done, std::uint64_t) {
                if (done != 4) return;
                // With a thread, the next file is asked while the run waits here. Without one, the
                // run's own thread, held here, is the only one that asks.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (threads && server.storage_requests().size() < 3 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                asked_at_last_turn = server.storage_requests().size();
            });
        util::test_hooks::fail_thread_starts(0);
        ASSERT_TRUE(out.ok()) << out.error().message;
        EXPECT_EQ(asked_at_last_turn, threads ? 3u : 2u);
        std::vector<std::string> order;
        for (const auto& r : server.storage_requests()) order.push_back(r.path);
        ASSERT_EQ(order.size(), 3u);
        auto content_of = [&](const std::string& name) {
            for (const auto& p : server.projects())
                for (const auto& f : p.files)
                    if (f.filename == name) return f.id;
            return std::string();
        };
        EXPECT_EQ(order, (std::vector<std::string>{"/blob/projects/" + content_of("1.svg"),
                                                   "/blob/projects/" + content_of("3.svg"),
                                                   "/blob/projects/" + content_of("4.svg")}));
        EXPECT_EQ(out->downloaded, 3u);
        EXPECT_EQ(slurp(folder_ / "B" / "4.svg"), "4");
    }
}

// A file downloading ahead that turns out to be there already at its turn: its download ends
// before the next file is asked for, so one request is in flight at a time even then.
TEST_F(Projects, ADownloadAheadThatMissedEndsBeforeTheNextFileIsAsked) {
    auto a = server.add_project("a", "A", {design("1.svg", "1"), design("2.svg", "two"), design("3.svg", "3")});
    server.fault(Fault::on("GET", "/blob/projects/" + a.files[1].id, fake::Host::Storage).hold());
    auto third_asked = [&] {
        return !server.requests("/api/sync/v1/projects/files/" + a.files[2].id + "*").empty() ||
               !server.requests("/blob/projects/" + a.files[2].id).empty();
    };
    std::optional<bool> third_asked_while_second_held;
    bool settled = false;
    std::thread releaser;
    const pid_t run_thread = ::gettid();  // the run goes on the test's thread
    auto client = api::ApiClient::with_timeouts(server.base_url(), device_.token, api::SYNC_TIMEOUTS);
    ASSERT_TRUE(client.ok());
    auto out = projects::sync_projects(
        *client, device_.id, server.base_url(), folder_, [&](std::string_view, std::uint64_t done, std::uint64_t) {
            if (done != 2) return;
            // 2.svg is downloading ahead, held by the service; the same file appears meanwhile.
            ASSERT_TRUE(server.await_held(1, 10s));
            spit(folder_ / "A" / "2.svg", "two");
            // Released once the run has either asked for 3.svg or sits waiting for 2.svg's
            // download to end (seen on two looks in a row): no time decides.
            releaser = std::thread([&] {
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                for (int waiting = 0; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
                    if (third_asked() || (waiting = waiting_on_futex(run_thread) ? waiting + 1 : 0) == 2) {
                        settled = true;
                        break;
                    }
                }
                third_asked_while_second_held = third_asked();
                server.release_held();
            });
        });
    if (releaser.joinable()) releaser.join();
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_TRUE(settled);
    EXPECT_EQ(third_asked_while_second_held, false);
    EXPECT_EQ(out->downloaded, 2u);
    EXPECT_EQ(slurp(folder_ / "A" / "2.svg"), "two");
    EXPECT_EQ(slurp(folder_ / "A" / "3.svg"), "3");
}

constexpr std::string_view PROJECTS_JOURNAL = "projects-state.journal";

// A file whose name cannot be noted before its rename never takes it, and the run writes nothing
// more: the run says why it stopped, the state saved at the end tracks the project without the
// file, and the next run goes on from there.
TEST_F(Projects, AFileThatCannotBeRecordedIsNeverPlacedAndEndsTheRun) {
    server.add_project("a", "A", {design("1.svg", "1"), design("2.svg", "2")});
    server.add_project("b", "B", {design("3.svg", "3")});
    config::test_hooks::set_flush_for_tests(test_support::refuse_flush_of<PROJECTS_JOURNAL>);
    auto out = run_ok();
    config::test_hooks::set_flush_for_tests(nullptr);
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.last_error, "Could not record the projects sync's progress: Could not save " +
                                  (data_ / PROJECTS_JOURNAL).string() + ": Input/output error (os error 5)");
    EXPECT_EQ(out.downloaded, 0u);
    // The next file was downloading while the first was placed; it is never written.
    EXPECT_EQ(server.storage_requests().size(), 2u);
    EXPECT_EQ(tree(folder_), (std::vector<std::string>{"A", "A/Open on Cindral.webloc"}));
    auto s = state();
    ASSERT_EQ(s.projects.size(), 1u);
    EXPECT_TRUE(s.projects[0].files.empty());
    EXPECT_TRUE(s.placing.empty());
    EXPECT_FALSE(fs::exists(data_ / "projects-state.journal"));

    server.clear_log();
    auto resumed = run_ok();
    EXPECT_TRUE(resumed.complete);
    EXPECT_EQ(resumed.downloaded, 3u);
    EXPECT_EQ(server.storage_requests().size(), 3u);
}

// A run stopped between noting the name a file was about to take and noting the name it took:
// the next run takes a regular file at that name holding the very bytes written as the program's
// (it leaves with the project). Anything else is as if the rename never came: a file of the
// user's there, of the same size too, is adopted and stays when the project leaves. A note of an
// older version, without the bytes' hash, takes nothing.
TEST_F(Projects, AFileNotedAsAboutToTakeItsNameIsSettledByItsNameAndBytes) {
    struct Case {
        const char* what;
        bool hashed;                        // the note carries the hash of the bytes written
        std::optional<std::string> on_disk;  // at 1.svg
        std::vector<std::pair<std::string, bool>> tracked;  // path, adopted
        std::size_t downloads;
        bool stays;  // 1.svg is still in the project folder once the project left online
    };
    const std::vector<Case> cases = {
        {"the rename came", true, "one", {{"1.svg", false}}, 0, false},
        {"the rename never came", true, std::nullopt, {{"1.svg", false}}, 1, false},
        {"the user's file of another size", true, "mine", {{"1 (2).svg", false}}, 1, true},
        {"the user's file of the same size", true, "two", {{"1.svg", true}}, 0, true},
        {"an older note without the hash", false, "one", {{"1.svg", true}}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::remove_all(data_);
        server.clear_log();
        for (const auto& p : server.projects()) server.remove_project(p.id);
        auto a = server.add_project("a", "A", {design("1.svg", "one")});
        const projects::TrackedProject project{a.id, "A", "A", server.base_url() + "/projects/a", {}, 0};
        const projects::PlacingFile placing{a.id, a.files[0].id, "1.svg", 3,
                                            c.hashed ? std::optional(fake::sha256_hex("one")) : std::nullopt};
        ASSERT_TRUE(projects::note_placing(device_.id, project, placing).ok());
        if (c.on_disk) spit(folder_ / "A" / "1.svg", *c.on_disk);
        EXPECT_EQ(state().placing, std::vector<projects::PlacingFile>{placing});

        run_ok();
        EXPECT_EQ(server.storage_requests().size(), c.downloads);
        auto s = state();
        ASSERT_EQ(s.projects.size(), 1u);
        std::vector<std::pair<std::string, bool>> tracked;
        for (const auto& f : s.projects[0].files) tracked.emplace_back(f.path, f.adopted);
        EXPECT_EQ(tracked, c.tracked);
        EXPECT_TRUE(s.placing.empty());

        ASSERT_TRUE(server.remove_project(a.id));
        EXPECT_EQ(run_ok().removed, 1u);
        EXPECT_EQ(fs::exists(folder_ / "A" / "1.svg"), c.stays);
        if (c.stays) {
            EXPECT_EQ(slurp(folder_ / "A" / "1.svg"), *c.on_disk);
        }
    }
}

// Before a file is noted as written, its folder and each folder the run made on the way to it
// are flushed into their parents: a power cut never keeps the note and loses the folder.
TEST_F(Projects, TheFoldersOfAFileAreFlushedBeforeItsNote) {
    server.add_project("garden", "Garden", {design("plan.svg", "<svg/>"), ready("CO2", "cut.lbrn", "CUT")});
    auto& trace = test_support::FlushTrace::get();
    trace.clear();
    config::test_hooks::set_flush_for_tests(test_support::FlushTrace::record);
    run_ok();
    config::test_hooks::set_flush_for_tests(nullptr);
    const std::string parent = fs::weakly_canonical(root_).string(), projects = parent + "/Cindral Projects",
                      garden = projects + "/Garden";
    const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
        {"plan.svg", {parent, projects, garden}},
        {"Ready to run/CO2/cut.lbrn", {garden, garden + "/Ready to run", garden + "/Ready to run/CO2"}},
    };
    for (const auto& [path, folders] : cases) {
        SCOPED_TRACE(path);
        const auto flushed = trace.folders_before_note("file", path);
        ASSERT_TRUE(flushed) << "no note of " << path;
        for (const std::string& f : folders) EXPECT_TRUE(flushed->contains(f)) << f << " was not flushed before the note";
    }
}

// The projects folder the placing check below looks in, and the names it found taken at the
// flush of their placing note.
fs::path g_placing_root;
std::vector<std::string> g_placing_noted, g_placing_taken;

// At each flush of the projects journal whose last line is a placing note: is the name noted
// already taken?
int check_placing_note(int fd) {
    auto path = test_support::path_of(fd);
    if (!path || path->filename() != PROJECTS_JOURNAL) return 0;
    auto line = nlohmann::json::parse(test_support::last_journal_line(fd).value_or(""), nullptr, false);
    if (!line.is_object() || !line.contains("placing")) return 0;
    const std::string rel = line["project"].value("folder", "") + "/" + line["placing"].value("path", "");
    g_placing_noted.push_back(rel);
    struct stat st {};
    if (::lstat((g_placing_root / rel).c_str(), &st) == 0) g_placing_taken.push_back(rel);
    return 0;
}

// The name a file may take is on the disk before the file takes it: at the flush of each placing
// note, nothing is at that name yet (a name the user's file holds is passed over unnoted).
TEST_F(Projects, ThePlacingNoteIsOnTheDiskBeforeTheFileTakesItsName) {
    spit(folder_ / "Garden/plan.svg", "the user's plan, longer");
    server.add_project("garden", "Garden", {design("plan.svg", "<svg/>"), ready("CO2", "cut.lbrn", "CUT")});
    server.add_project("sign", "Sign", {design("sign.svg", "<svg>sign</svg>")});
    g_placing_root = folder_;
    g_placing_noted.clear();
    g_placing_taken.clear();
    config::test_hooks::set_flush_for_tests(check_placing_note);
    EXPECT_EQ(run_ok().downloaded, 3u);
    config::test_hooks::set_flush_for_tests(nullptr);
    EXPECT_EQ(g_placing_noted,
              (std::vector<std::string>{"Garden/plan (2).svg", "Garden/Ready to run/CO2/cut.lbrn", "Sign/sign.svg"}));
    EXPECT_EQ(g_placing_taken, std::vector<std::string>{});
}

// A project that left online: the folders its files left and those they went to, the folders
// removed once empty and the holding folder's new entry are flushed, each once, before the state
// that drops the project is saved; a power cut would otherwise bring the files back untracked.
TEST_F(Projects, TheFoldersARemovalChangedAreFlushedOnceBeforeTheStateDropsItsProject) {
    auto garden = server.add_project("garden", "Garden", {design("a.svg", "A"), design("b.svg", "B"),
                                                          ready("CO2", "cut.lbrn", "CUT"), ready("CO2", "x.gc", "X")});
    auto sign = server.add_project("sign", "Sign", {ready("Laser", "sign.gc", "S")});
    run_ok();
    spit(folder_ / "Garden/my notes.txt", "the user's");  // keeps the project folder
    ASSERT_TRUE(server.remove_project(garden.id));
    ASSERT_TRUE(server.remove_project(sign.id));
    auto& trace = test_support::FlushTrace::get();
    trace.clear();
    config::test_hooks::set_flush_for_tests(test_support::FlushTrace::record);
    EXPECT_EQ(run_ok().removed, 2u);
    config::test_hooks::set_flush_for_tests(nullptr);

    const auto flushes = trace.folders_before_save(projects::STATE_FILE);
    ASSERT_TRUE(flushes) << "the state was not saved";
    std::map<std::string, std::set<std::string>> flushed;  // each folder's names at its flush
    for (const auto& e : *flushes) EXPECT_TRUE(flushed.emplace(e.text, e.entries).second) << e.text << " twice";
    const std::string projects = fs::weakly_canonical(folder_).string(), held = fs::weakly_canonical(holding()).string();
    const std::string garden_held = held_entry(holding(), " Garden").string(), sign_held = held_entry(holding(), " Sign").string();
    const std::map<std::string, std::set<std::string>> expected = {
        // The projects folder once, after the emptied Sign folder went.
        {projects, {"Garden"}},
        {projects + "/Garden", {"my notes.txt"}},
        {fs::weakly_canonical(data_).string(), {"Removed projects", "projects-state.journal"}},
        {held, {fs::path(garden_held).filename().string(), fs::path(sign_held).filename().string()}},
        {garden_held, {"Open on Cindral.webloc", "Ready to run", "a.svg", "b.svg"}},
        {garden_held + "/Ready to run", {"CO2"}},
        {garden_held + "/Ready to run/CO2", {"cut.lbrn", "x.gc"}},
        {sign_held, {"Open on Cindral.webloc", "Ready to run"}},
        {sign_held + "/Ready to run", {"Laser"}},
        {sign_held + "/Ready to run/Laser", {"sign.gc"}},
    };
    EXPECT_EQ(flushed, expected);
}

// The state file is written when the run changed more than its notes say, or when the journal
// has grown past its bound.
TEST_F(Projects, TheStateIsSavedWhenTheJournalMissesAChangeOrGrowsPastItsBound) {
    const fs::path journal = data_ / "projects-state.journal";
    server.add_project("a", "A", {design("1.svg", "1")});
    run_ok();
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_FALSE(fs::exists(data_ / "projects-state.json"));

    // A project that leaves the list is no note.
    server.remove_project(server.projects()[0].id);
    EXPECT_EQ(run_ok().removed, 1u);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(state().projects.empty());

    auto b = server.add_project("b", "B", {design("2.svg", "2")});
    run_ok();
    {
        std::ofstream pad(journal, std::ios::app);  // lines that do not read are passed over
        for (std::uintmax_t n = 0; n < config::JOURNAL_KEPT_BYTES; n += 2) pad << "x\n";
    }
    server.add_project("c", "C", {design("3.svg", "3")});
    run_ok();
    EXPECT_FALSE(fs::exists(journal));
    const auto s = state();
    ASSERT_EQ(s.projects.size(), 2u);
    EXPECT_EQ(s.projects[0].files, (std::vector<projects::TrackedFile>{{b.files[0].id, "2.svg"}}));
}

TEST_F(Projects, AnotherPairingForgetsTrackingAndAdoptsBySize) {
    server.add_project("a", "A", {design("1.svg", "one")});
    run_ok();
    server.clear_log();
    auto other = server.add_device("Other");
    device_ = other;
    auto out = run_ok();
    EXPECT_EQ(out.downloaded, 0u);
    EXPECT_TRUE(server.storage_requests().empty());
    auto s = state();
    EXPECT_EQ(s.device_id, other.id);
    EXPECT_EQ(s.projects[0].files.size(), 1u);
    EXPECT_EQ(s.projects[0].folder, "A");
}

TEST_F(Projects, AnUnreadableStateFileFailsTheRunAndIsKept) {
    server.add_project("a", "A", {design("1.svg", "one")});
    spit(data_ / "projects-state.json", "{oops");
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().origin, error::ErrorOrigin::Local);
    EXPECT_EQ(r.error().message.rfind("Could not parse ", 0), 0u);
    EXPECT_EQ(slurp(data_ / "projects-state.json"), "{oops");
    EXPECT_FALSE(fs::exists(folder_));
}

// A projects folder on another file system than the data folder: the move fails with EXDEV, the
// project stays tracked with an error each run, and nothing is copied or lost.
TEST_F(Projects, AFolderOnAnotherVolumeStaysTrackedWithAnError) {
    fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    if (::stat(shm.c_str(), &a) != 0 || ::stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev || ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second file system to test with";
    char tmpl[] = "/dev/shm/cindral-projects-XXXXXX";
    fs::path other = ::mkdtemp(tmpl);
    folder_ = other / "Cindral Projects";
    auto p = server.add_project("a", "A", {design("1.svg", "one")});
    run_ok();
    ASSERT_TRUE(server.remove_project(p.id));
    for (int i = 0; i < 2; ++i) {
        auto out = run_ok();
        EXPECT_EQ(out.removed, 0u);
        ASSERT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(out.errors[0].file_name, "A");
        EXPECT_EQ(out.errors[0].message.rfind("Could not move the A folder to Removed projects (is a file in it open?): ", 0),
                  0u);
        EXPECT_EQ(slurp(folder_ / "A/1.svg"), "one");
        EXPECT_EQ(state().projects.size(), 1u);
    }
    EXPECT_TRUE(fs::is_empty(holding()));
    fs::remove_all(other);
}

}  // namespace
