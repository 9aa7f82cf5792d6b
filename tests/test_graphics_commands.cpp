// The Graphics and Saved projects commands: the switches and the restore with their follow-ups,
// every path from the page confined to the graphics folder before anything is opened, the folder
// commands' creation and opening failures, and the lists on broken state files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/graphics_commands.h"
#include "commands/log_commands.h"
#include "commands_fixture.h"
#include "library/graphics.h"
#include "library/projects.h"
#include "util/os_error.h"

namespace fs = std::filesystem;

namespace {

// Nothing here creates the graphics or projects folder. SetUp only names them, so a test that
// needs one on disk makes it through put or create_directories, and a test can also check what
// happens while it is absent.
class GraphicsCommands : public test_support::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // CommandTest::SetUp has to run before this line. A null result from getenv would go
        // straight into fs::path, which is undefined behaviour, so the variable must already be
        // set.
        base = fs::path(std::getenv("CDV_DESKTOP_DATA_DIR")).parent_path();
        data = base / "data";
        graphics_dir = base / "home" / "Cindral";
        projects_dir = base / "home" / "Cindral Projects";
        ::setenv("CDV_GRAPHICS_DIR", graphics_dir.c_str(), 1);
        ::setenv("CDV_PROJECTS_DIR", projects_dir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CDV_GRAPHICS_DIR");
        ::unsetenv("CDV_PROJECTS_DIR");
        // FolderCommandsCreateOpenAndReportEachFailureWithItsOwnSentence installs a callback that
        // captures a local by reference. Dropping it here keeps it from outliving that test, even
        // when the body ends early.
        commands::use_log_folder(nullptr);
        CommandTest::TearDown();
    }

    void put(const fs::path& rel, const std::string& bytes) {
        fs::create_directories((graphics_dir / rel).parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and a command run next reads the full content. An existing file is truncated
        // first.
        std::ofstream(graphics_dir / rel, std::ios::binary) << bytes;
    }
    // Takes the recorded openings and leaves an empty list, so a check sees only what happened
    // since the previous call. The lock is the one the opener callbacks hold while they append.
    std::vector<std::string> opened() {
        std::lock_guard lock(recorder->mutex);
        return std::exchange(recorder->opened, {});
    }
    static std::string uri(const fs::path& p) { return platform::file_uri(p).value(); }
    // Back to the recording opener.
    void record_opening() {
        // The lambdas hold their own copy of the recorder pointer instead of the fixture's this.
        // Files opened and files revealed share one list, which keeps their relative order; the
        // "reveal " prefix tells the two apart.
        platform::use_opener(platform::Opener{
            [r = recorder](const std::string& u) -> util::Status<> {
                std::lock_guard lock(r->mutex);
                r->opened.push_back(u);
                return {};
            },
            [r = recorder](const fs::path& p) -> util::Status<> {
                std::lock_guard lock(r->mutex);
                r->opened.push_back("reveal " + p.string());
                return {};
            }});
    }
    // An opener that refuses every folder and file.
    void refuse_opening(std::string why) {
        // Both lambdas copy the message, because the opener is used long after this function has
        // returned. They record nothing, so opened() stays empty while this opener is installed.
        platform::use_opener(platform::Opener{[why](const std::string&) -> util::Status<> { return util::err(why); },
                                              [why](const fs::path&) -> util::Status<> { return util::err(why); }});
    }
    void save_projects(std::vector<projects::TrackedProject> tracked) {
        projects::ProjectsState s;
        s.projects = std::move(tracked);
        // A failed ASSERT returns from this helper only, not from the test that called it. The
        // test would carry on without the saved projects, and its later checks would fail too.
        ASSERT_TRUE(projects::save_state(s).ok());
    }

    fs::path base, data, graphics_dir, projects_dir;
};

// In the project test these ids stand for a project with a usable folder name, one whose stored
// name climbs out with "..", and one whose folder is a symlink. The first test uses two of them
// merely as skipped graphic ids.
constexpr const char* BENCH_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* EVIL_ID = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* LINK_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

}  // namespace

// The rows run in order against one stored config, so the expected fields add up. Row one turns
// graphics off, row two must still find it off while projects goes off too, and row three turns on
// graphics alone. Reordering the rows changes the expected values.
TEST_F(GraphicsCommands, SwitchesAndRestoreChangeOneFieldAndFollowUpOnlyAfterSuccess) {
    // With auto-sync off, a "sync manual" follow-up can't be put down to that setting. The two
    // skipped ids make the first restore answer 2 and the second answer 0.
    change([](config::AppConfig& c) {
        c.auto_sync = false;
        c.skipped_graphic_ids = {BENCH_ID, EVIL_ID};
    });
    struct Case {
        std::string command, args, answer;
        std::vector<std::string> follow_ups;
        // These two flags and the skipped count are what the stored config must hold after the
        // command has run, not inputs to it.
        bool graphics, projects;
        std::size_t skipped;
    };
    const std::vector<Case> cases = {
        {"set_graphics_sync", R"({"enabled":false})", "false", {"announce"}, false, true, 2},
        {"set_projects_sync", R"({"enabled":false})", "false", {"announce"}, false, false, 2},
        // A manual sync runs whether or not auto-sync is on.
        {"set_graphics_sync", R"({"enabled":true})", "true", {"announce", "sync manual"}, true, false, 2},
        {"set_projects_sync", R"({"enabled":true})", "true", {"announce", "sync manual"}, true, true, 2},
        {"restore_skipped_graphics", "{}", "2", {"announce", "sync manual"}, true, true, 0},
        // Nothing skipped: still announced and synced.
        {"restore_skipped_graphics", "{}", "0", {"announce", "sync manual"}, true, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.command, c.args), ok(c.answer)) << c.command << c.args;
        // taken() is compared in full, so a follow-up that is extra, absent or out of order fails.
        // The announcement has to come before the sync.
        EXPECT_EQ(recorder->taken(), c.follow_ups) << c.command << c.args;
        auto s = stored();
        EXPECT_EQ(s.sync_graphics, c.graphics) << c.command << c.args;
        EXPECT_EQ(s.sync_projects, c.projects) << c.command << c.args;
        EXPECT_EQ(s.skipped_graphic_ids.size(), c.skipped) << c.command << c.args;
        EXPECT_FALSE(s.auto_sync);
    }

    // A config.json that does not parse: its message, no follow-up, the file left as it was.
    std::ofstream(data / "config.json") << "{broken";
    for (const char* command : {"set_graphics_sync", "set_projects_sync", "restore_skipped_graphics"}) {
        auto answer = run(command, R"({"enabled":true})");
        EXPECT_FALSE(answer.ok) << command;
        // rfind with position 0 can match only at the start, so a result of 0 means the text
        // begins with this prefix. The rest is the parser's own wording and is left open.
        EXPECT_EQ(answer.text.rfind("Could not parse " + (data / "config.json").string() + ": ", 0), 0u) << answer.text;
        EXPECT_TRUE(recorder->taken().empty()) << command;
    }
    // A command that fell back to default settings after the failed parse and then saved them
    // would wipe out what the user had in the file. The unchanged bytes show that nothing was
    // written.
    EXPECT_EQ(config_text(), "{broken");
}

TEST_F(GraphicsCommands, EveryPathFromThePageStaysInsideTheGraphicsFolder) {
    const std::string not_in(graphics::NOT_IN_FOLDER);
    const std::string gone(graphics::NO_LONGER_IN_FOLDER);
    put("Star.svg", "<svg>star</svg>");
    put("Shapes/Round Thing.svg", "<svg>round</svg>");
    // One byte more than the preview returns: 3,000,000 bytes still come back as text, 3,000,001
    // give null.
    put("Over.svg", std::string(3'000'001, ' '));
    put("notes.txt", "text");
    const fs::path outside = base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.svg") << "<svg>secret</svg>";
    // The text of "Out.svg" and of "Linked/secret.svg" looks harmless, and only following the link
    // shows that the file lies outside. Alias.svg is a link as well but ends inside the folder and
    // is accepted, so the decision has to rest on the resolved target.
    fs::create_symlink(outside / "secret.svg", graphics_dir / "Out.svg");
    fs::create_directory_symlink(outside, graphics_dir / "Linked");
    fs::create_symlink(graphics_dir / "Star.svg", graphics_dir / "Alias.svg");
    // A FIFO can carry an .svg name without being a regular file. Opening one for reading normally
    // blocks until a writer appears, so the commands must refuse it by its file type before they
    // open it.
    ASSERT_EQ(::mkfifo((graphics_dir / "Fifo.svg").c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::string refusal;        // empty: accepted
        fs::path file;              // accepted: the file that is opened and revealed
        std::string preview = "";   // accepted: the preview's JSON
    };
    // Refusal depends on the spelling as well as on the target: "Shapes/../Star.svg", "./Star.svg"
    // and the absolute path all lead to a graphic that exists, yet they are refused. Only
    // "Deleted.svg", a well-formed path with no file behind it, gets the "gone" sentence.
    const std::vector<Case> cases = {
        {"", not_in, {}},
        {"../outside/secret.svg", not_in, {}},
        {"Shapes/../Star.svg", not_in, {}},
        {"/etc/hosts.svg", not_in, {}},
        {(graphics_dir / "Star.svg").string(), not_in, {}},
        {"Shapes\\Round Thing.svg", not_in, {}},
        {"Shapes//Round Thing.svg", not_in, {}},
        {"./Star.svg", not_in, {}},
        {"Shapes/", not_in, {}},
        {"notes.txt", not_in, {}},
        {"Out.svg", not_in, {}},
        {"Linked/secret.svg", not_in, {}},
        {"Fifo.svg", not_in, {}},
        {"Deleted.svg", gone, {}},
        {"Star.svg", "", graphics_dir / "Star.svg", "\"<svg>star</svg>\""},
        {"Shapes/Round Thing.svg", "", graphics_dir / "Shapes" / "Round Thing.svg", "\"<svg>round</svg>\""},
        // A link to a graphic in the folder is that graphic.
        {"Alias.svg", "", graphics_dir / "Star.svg", "\"<svg>star</svg>\""},
        // Too large to preview, still a graphic to open.
        {"Over.svg", "", graphics_dir / "Over.svg", "null"},
    };
    for (const Case& c : cases) {
        // Building the arguments through the JSON library escapes the backslash in "Shapes\Round
        // Thing.svg", so the command receives the path exactly as it stands in the table.
        const std::string args = nlohmann::json{{"path", c.path}}.dump();
        if (!c.refusal.empty()) {
            for (const char* command : {"open_graphic", "reveal_graphic", "graphic_preview"})
                EXPECT_EQ(run(command, args), refused(c.refusal)) << command << " " << c.path;
            // The refusal has to come before the opener is called; a command that opened the file
            // and then reported an error would leave an entry here.
            EXPECT_TRUE(opened().empty()) << c.path;
            continue;
        }
        // For Alias.svg the expected file is Star.svg, so the opener and the file manager are
        // handed the link's target and not the link.
        EXPECT_EQ(run("open_graphic", args), ok("null")) << c.path;
        EXPECT_EQ(run("reveal_graphic", args), ok("null")) << c.path;
        EXPECT_EQ(run("graphic_preview", args), ok(c.preview)) << c.path;
        // One file: URI for the opener, the plain path for the file manager; no shell between.
        EXPECT_EQ(opened(), (std::vector<std::string>{uri(c.file), "reveal " + c.file.string()})) << c.path;
    }
    EXPECT_TRUE(recorder->taken().empty());  // none of these announces or syncs

    // The desktop's own failures, in the commands' sentences.
    refuse_opening("no handler (os error 2)");
    const std::string star = R"({"path":"Star.svg"})";
    EXPECT_EQ(run("open_graphic", star), refused("Could not open the graphic: no handler (os error 2)"));
    EXPECT_EQ(run("reveal_graphic", star), refused("Could not show the graphic: no handler (os error 2)"));

    // Without the folder itself every graphic is gone.
    fs::remove_all(graphics_dir);
    // The refusing opener is still installed. Getting the "gone" sentence instead of "no handler"
    // shows that the path was checked first and the opener was not reached.
    EXPECT_EQ(run("open_graphic", star), refused(gone));
}

TEST_F(GraphicsCommands, FolderCommandsCreateOpenAndReportEachFailureWithItsOwnSentence) {
    struct Case {
        std::string command;
        const char* env;        // the variable that places the folder
        fs::path folder;        // the folder it creates and opens (under base/"place")
        std::string create, open;
    };
    // Two levels below base, so that removing base/place also removes the parent and the command
    // has to create both levels.
    const fs::path place = base / "place" / "deep";
    const std::vector<Case> cases = {
        {"open_graphics_folder", "CDV_GRAPHICS_DIR", place, "Could not create the graphics folder: ",
         "Could not open the graphics folder: "},
        {"open_projects_folder", "CDV_PROJECTS_DIR", place, "Could not create the projects folder: ",
         "Could not open the folder: "},
        {"open_removed_graphics", "CDV_DESKTOP_DATA_DIR", place / "Removed graphics",
         "Could not create the Removed graphics folder: ", "Could not open the Removed graphics folder: "},
        {"open_removed_projects", "CDV_DESKTOP_DATA_DIR", place / "Removed projects",
         "Could not create the Removed projects folder: ", "Could not open the Removed projects folder: "},
        {"open_logs_folder", nullptr, place, "Could not create the log folder: ", "Could not open the log folder: "},
    };
    commands::use_log_folder([&] { return std::optional<fs::path>(place); });
    // Copied into a string because a later setenv may invalidate the pointer getenv returned. Two
    // rows point this variable at place, and the copy puts it back at the end of a row, before the
    // next row or TearDown depends on it.
    const std::string saved_data = std::getenv("CDV_DESKTOP_DATA_DIR");
    for (const Case& c : cases) {
        if (c.env) ::setenv(c.env, place.c_str(), 1);
        // The previous row leaves a regular file at place, which would make this row's creation
        // fail. On the first row there is nothing to remove, and remove_all doesn't treat that as
        // an error.
        fs::remove_all(base / "place");

        // Missing with its parents: created, then opened.
        record_opening();
        EXPECT_EQ(run(c.command), ok("null")) << c.command;
        EXPECT_TRUE(fs::is_directory(c.folder)) << c.command;
        EXPECT_EQ(opened(), std::vector<std::string>{uri(c.folder)}) << c.command;
        // Existing already: no error.
        EXPECT_EQ(run(c.command), ok("null")) << c.command;
        EXPECT_EQ(opened().size(), 1u) << c.command;

        // Opening refused: the folder stays.
        refuse_opening("no handler");
        // The opener's message is appended to the row's own prefix, for example "Could not open
        // the folder: no handler" for the projects folder.
        EXPECT_EQ(run(c.command), refused(c.open + "no handler")) << c.command;
        EXPECT_TRUE(fs::is_directory(c.folder));

        // A regular file where a parent folder should be: the exact prefix, nothing opened.
        record_opening();
        fs::remove_all(base / "place");
        fs::create_directories(base / "place");
        // For the two Removed folders this file sits where their parent should be; for the other
        // rows it takes the place of the folder itself. Creation must fail either way.
        std::ofstream(place) << "not a folder";
        auto answer = run(c.command);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.text.rfind(c.create, 0), 0u) << answer.text;
        // The system's reason can differ between those two situations, so only the error-number
        // marker is required here and no particular code.
        EXPECT_NE(answer.text.find("(os error "), std::string::npos) << answer.text;
        EXPECT_TRUE(opened().empty()) << c.command;
        EXPECT_TRUE(recorder->taken().empty()) << c.command;  // folder commands never announce
        ::setenv("CDV_DESKTOP_DATA_DIR", saved_data.c_str(), 1);
    }

    // The shell has no log folder: refused, nothing created.
    commands::use_log_folder([] { return std::optional<fs::path>(); });
    EXPECT_EQ(run("open_logs_folder"), refused(std::string(commands::NO_LOG_FOLDER)));
}

TEST_F(GraphicsCommands, ProjectFoldersComeOnlyFromTrackedSafeNames) {
    fs::create_directories(base / "outside");
    // Saving accepts "../outside" as a folder name, so the check has to happen when a folder is
    // opened. Bench's two files and its trailing 1 come back in the list below as fileCount 2 and
    // missing 1.
    save_projects({{BENCH_ID, "Bench", "Bench", "https://x/p/bench", {{"11111111-2222-4333-8444-555555555555", "cut.svg"}, {"11111111-2222-4333-8444-666666666666", "Ready to run/x.lbrn"}}, 1},
                   {EVIL_ID, "Evil", "../outside", "u", {}, 0},
                   {LINK_ID, "Linked", "Linked", "u", {}, 0}});
    // The projects folder has to exist before a link can be placed in it. The link's target exists
    // too, so Linked would open without trouble if links were followed.
    fs::create_directories(projects_dir);
    fs::create_directory_symlink(base / "outside", projects_dir / "Linked");
    const std::string not_here(projects::NOT_HERE);

    // Without an id, or with null, the projects folder itself.
    for (const char* args : {"{}", R"({"id":null})"}) {
        EXPECT_EQ(run("open_projects_folder", args), ok("null")) << args;
        EXPECT_EQ(opened(), std::vector<std::string>{uri(projects_dir)}) << args;
    }
    // A tracked project whose folder the user deleted: created empty and opened.
    EXPECT_EQ(run("open_projects_folder", nlohmann::json{{"id", BENCH_ID}}.dump()), ok("null"));
    // The check is on disk as well as on the answer, since nothing earlier in this test made the
    // Bench folder.
    EXPECT_TRUE(fs::is_directory(projects_dir / "Bench"));
    EXPECT_EQ(opened(), std::vector<std::string>{uri(projects_dir / "Bench")});
    // Untracked ids, a stored name that leaves the folder, and one that is a link elsewhere.
    for (const std::string& id : {std::string("9b2f0c3e-1111-4222-8333-444455556666"), std::string("Bench"),
                                  std::string(EVIL_ID), std::string(LINK_ID)})
        EXPECT_EQ(run("open_projects_folder", nlohmann::json{{"id", id}}.dump()), refused(not_here)) << id;
    EXPECT_TRUE(opened().empty());
    // Opening a project can create its folder, so a refusal must come before that step. Otherwise
    // the stored name or the link could have left something in here.
    EXPECT_TRUE(fs::is_empty(base / "outside"));

    // Listing opens nothing, so the rows with unusable folder names appear as stored and in their
    // saved order. Only opening them is refused.
    EXPECT_EQ(run("list_projects"),
              ok(R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Bench","folder":"Bench",)"
                 R"("url":"https://x/p/bench","fileCount":2,"missing":1},)"
                 R"({"id":"16fd2706-8baf-433b-82eb-8c7fada847da","title":"Evil","folder":"../outside","url":"u",)"
                 R"("fileCount":0,"missing":0},)"
                 R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","title":"Linked","folder":"Linked","url":"u",)"
                 R"("fileCount":0,"missing":0}])"));
}

TEST_F(GraphicsCommands, ListsOnBrokenStateFiles) {
    put("Shapes/Star.svg", "<svg/>");
    auto listed = run("list_graphics");
    ASSERT_TRUE(listed.ok) << listed.text;
    auto rows = nlohmann::json::parse(listed.text);
    ASSERT_EQ(rows.size(), 1u);
    // The path is relative to the graphics folder, and "folder" is its part before the file name.
    EXPECT_EQ(rows[0]["path"], "Shapes/Star.svg");
    EXPECT_EQ(rows[0]["folder"], "Shapes");
    EXPECT_EQ(run("list_projects"), ok("[]"));  // no state file yet

    // An ofstream doesn't create folders, and without this one the broken files would silently not
    // be written. The call does nothing when the folder is already there.
    fs::create_directories(data);
    std::ofstream(data / "graphics-state.json") << "{\"graphics\": [";
    std::ofstream(data / "projects-state.json") << "{oops";
    listed = run("list_graphics");
    EXPECT_FALSE(listed.ok);
    EXPECT_EQ(listed.text.rfind("Could not parse " + (data / "graphics-state.json").string() + ": ", 0), 0u)
        << listed.text;
    // The projects list shows nothing rather than failing.
    EXPECT_EQ(run("list_projects"), ok("[]"));
    // The same broken file gives an empty list above but an error here: the id can't be looked up
    // without the state, and an empty answer would pass for an untracked project.
    EXPECT_EQ(run("open_projects_folder", nlohmann::json{{"id", BENCH_ID}}.dump()).text.rfind("Could not parse ", 0),
              0u);
}
