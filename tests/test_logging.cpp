/*
 * Tests the log from single messages outwards: redaction, the record format and level filter,
 * rotation, reading back the newest lines, and recording exceptions that would end a thread.
 * Facilities made by facility_in use a fixed clock, so whole log files can be compared byte for
 * byte. The facility given to set_facility is shared by the process, so a test that installs one
 * in the test process resets it to nullptr before its folder goes.
 */
#include "store/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using logging::Level;

namespace {

// A private folder for one test. The process id separates test processes running at once and the
// counter separates folders within one process; the constructor clears whatever an earlier process
// with the same id left behind.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() / fmt::format("cdv-logging-{}-{}", ::getpid(), counter++);
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Gives the owner full rights back first, since a folder without write permission cannot
        // be emptied. Errors go to ec because a destructor must not throw.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// A final line end adds no empty line, and a last line without one is kept. A carriage return
// stays part of its line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::chrono::system_clock::time_point fixed_time() {
    // 2026-01-02T03:04:05Z
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
}

// Builds a facility with the fixed clock. A small max forces rotation after few records.
std::shared_ptr<logging::Facility> facility_in(const fs::path& folder, std::uint64_t max = logging::MAX_LOG_BYTES) {
    logging::RotatingFile file(folder, "cdv-desktop", max);
    // The file must be opened before the facility takes it: a RotatingFile that was never opened
    // refuses writes.
    EXPECT_TRUE(file.reopen().ok());
    return std::make_shared<logging::Facility>(std::move(file), &fixed_time);
}

// 64 hex digits, the length of a SHA-256 digest in text form, which redaction treats as a secret.
const std::string HEX64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

}  // namespace

TEST(Redact, ReplacesSecretsAndKeepsTheRest) {
    const std::string home = "/home/alice";
    // Rows whose text stays the same mark the edges of the rules: a run of 39 characters is kept,
    // and so is a UUID, whose hyphens split it into runs of at most 12. The Authorization row ends
    // with two markers because two rules apply: the credential after Bearer is replaced, and then
    // the word Bearer itself as the header's value.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"sent bearer abc.def-123 to the server", "sent Bearer [redacted] to the server"},
        {"Authorization: Bearer tok123", "Authorization: [redacted] [redacted]"},
        {"GET https://cdn.example/f/a.ttf?X-Amz-Signature=abc&e=1#top done",
         "GET https://cdn.example/f/a.ttf?[redacted] done"},
        {"see https://cindral.example/help#pairing", "see https://cindral.example/help?[redacted]"},
        {"'https://h.example/p?q=1' next", "'https://h.example/p?[redacted]' next"},
        {"token=abc123 next", "token=[redacted] next"},
        {"TOKEN = abc123", "TOKEN = [redacted]"},
        {R"({"password": "hunter2", "user":"bob"})", R"({"password": "[redacted]", "user":"bob"})"},
        {R"({"secret":"s3cr3t","code":"X"})", R"({"secret":"[redacted]","code":"X"})"},
        {"api_key=k1&name=x", "api_key=[redacted]&name=x"},
        {"apikey:k1, other", "apikey:[redacted], other"},
        {"X-Amz-Credential=AKIA/2026/x}", "X-Amz-Credential=[redacted]}"},
        {"digest " + HEX64 + " ok", "digest [redacted] ok"},
        {"id 123e4567-e89b-12d3-a456-426614174000 ok", "id 123e4567-e89b-12d3-a456-426614174000 ok"},
        {"run " + std::string(39, 'a') + " stays", "run " + std::string(39, 'a') + " stays"},
        {"path /home/alice/fonts/x.ttf", "path ~/fonts/x.ttf"},
        {"other /home/alice2/x", "other ~2/x"},
        // Unicode white space ends a value and separates "bearer" from its credential.
        {"Bearer\u00A0abc rest", "Bearer [redacted] rest"},
        {"secret=abc\u00A0rest", "secret=[redacted]\u00A0rest"},
        {"token:\u3000value", "token:\u3000[redacted]"},
        {"https://h.example/a\u2003?b", "https://h.example/a\u2003?b"},
        // Invalid UTF-8 is replaced, never passed through.
        {"bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},
        {"cut \xe2\x82", "cut \uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::redact_with_home(c.in, home), c.out) << c.in;
}

TEST(Redact, HomeFolderOfOneByteIsNotReplaced) {
    // Replacing a home of "/" would turn every slash into a tilde and give "~etc~fonts". An empty
    // home has nothing to look for.
    EXPECT_EQ(logging::redact_with_home("/etc/fonts", "/"), "/etc/fonts");
    EXPECT_EQ(logging::redact_with_home("/etc/fonts", ""), "/etc/fonts");
}

TEST(Redact, UsesTheHomeFolder) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // A home of one byte is not replaced, so the expectation below would not hold for it.
    if (std::string(home).size() < 2) GTEST_SKIP() << "home folder too short to test";
    EXPECT_EQ(logging::redact(std::string(home) + "/x"), "~/x");
}

TEST(Redact, HandlesOneMegabyteMessages) {
    std::string blob;
    while (blob.size() < 1'000'000) blob += "word token=abc https://h.example/p?x=1 ";
    // This home does not occur in the text, so the changes come from the secret and link rules
    // alone.
    std::string out = logging::redact_with_home(blob, "/nonexistent-home");
    EXPECT_EQ(out.find("abc"), std::string::npos);
    EXPECT_EQ(out.find("x=1"), std::string::npos);

    std::string run(1'000'000, 'a');
    // One unbroken run becomes a single marker, however long it is.
    EXPECT_EQ(logging::redact_with_home(run, ""), "[redacted]");
}

TEST(Facility, WritesTheLineFormatAndFiltersLevels) {
    TempDir dir;
    auto f = facility_in(dir.path());
    f->log(Level::Info, "cdv_desktop_lib::pairing", "Connection request started.");
    f->log(Level::Debug, "cdv_desktop_lib::pairing", "debug is not written");
    f->log(Level::Warn, "cdv_desktop_lib::sync", "Sync failed: token=abc");
    f->log(Level::Error, "cdv_desktop_lib::sync", "bad");
    // curl and targets below it, such as curl::easy, need at least Warn. The match is on whole
    // target parts, so curly is an ordinary target and its Info record is written.
    f->log(Level::Info, "curl", "client info is not written");
    f->log(Level::Info, "curl::easy", "below the client target neither");
    f->log(Level::Warn, "curl", "client warning");
    f->log(Level::Info, "curly", "another target");
    // Level names are padded to five characters, hence two spaces after INFO and WARN. Comparing
    // the whole file also proves that the three filtered records left no trace.
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.log"),
              "2026-01-02T03:04:05Z INFO  cdv_desktop_lib::pairing Connection request started.\n"
              "2026-01-02T03:04:05Z WARN  cdv_desktop_lib::sync Sync failed: token=[redacted]\n"
              "2026-01-02T03:04:05Z ERROR cdv_desktop_lib::sync bad\n"
              "2026-01-02T03:04:05Z WARN  curl client warning\n"
              "2026-01-02T03:04:05Z INFO  curly another target\n");
}

TEST(Facade, DropsRecordsWithoutSetUpAndWritesUnderTheModuleTarget) {
    logging::set_facility(nullptr);
    logging::info("config", "nowhere");  // must not crash
    // With no facility set, not even Error counts as enabled.
    EXPECT_FALSE(logging::enabled(Level::Error, "cdv_desktop_lib::config"));

    TempDir dir;
    // Neither a nor logs exists yet; plugin has to create the whole path.
    auto made = logging::plugin(dir.path() / "a" / "logs");
    ASSERT_TRUE(made.ok()) << made.error();
    logging::set_facility(*made);
    EXPECT_TRUE(logging::enabled(Level::Info, "cdv_desktop_lib::config"));
    logging::info("config", "Loaded.");
    logging::warn("sync", "Careful.");
    logging::set_facility(nullptr);
    logging::error("sync", "after reset: dropped");

    auto lines = split_lines(read_file(dir.path() / "a" / "logs" / "cdv-desktop.log"));
    ASSERT_EQ(lines.size(), 2u);
    // plugin uses the real clock, so only the shape of the time can be checked. The short name
    // config is written as cdv_desktop_lib::config.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  cdv_desktop_lib::config Loaded\.)")))
        << lines[0];
    EXPECT_NE(lines[1].find(" WARN  cdv_desktop_lib::sync Careful."), std::string::npos);
}

TEST(Facade, PluginFailsWhenTheFolderCannotBeCreated) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    auto made = logging::plugin(dir.path() / "file" / "logs");
    ASSERT_FALSE(made.ok());
    // 20 is ENOTDIR on Linux: a file stands where a parent folder is needed.
    EXPECT_NE(made.error().find("(os error 20)"), std::string::npos) << made.error();
}

TEST(Facility, LogFilesAreReadableByTheUserAlone) {
    TempDir dir;
    // Under this mask a file created with the usual mode would be 0644, so 0600 can come only from
    // the logging code. The mask belongs to the whole process and is put back before the checks.
    const mode_t old_mask = ::umask(022);
    // Left readable to others by an earlier version, and past the size limit.
    write_file(dir.path() / "cdv-desktop.log", std::string(200, 'x') + "\n");
    fs::permissions(dir.path() / "cdv-desktop.log", fs::perms(0644));
    // The existing 201 bytes exceed the limit of 150, so the first record rotates. A rename keeps
    // the mode, so the old file must also have been narrowed to 0600.
    auto f = facility_in(dir.path(), 150);
    f->log(Level::Info, "t", "after rotation");
    ::umask(old_mask);
    auto mode = [&](const char* name) { return fs::status(dir.path() / name).permissions() & fs::perms::all; };
    EXPECT_EQ(mode("cdv-desktop.1.log"), fs::perms(0600));
    EXPECT_EQ(mode("cdv-desktop.log"), fs::perms(0600));  // created by the rotation
}

TEST(Rotation, FileJustUnderTheLimitTakesOneMoreRecord) {
    TempDir dir;
    // The size is checked before a record is added, without counting that record. This file is
    // still under the limit, so "first" goes in and carries it over; "second" then finds it too
    // large and rotates.
    write_file(dir.path() / "cdv-desktop.log", std::string(999'999, 'x'));
    write_file(dir.path() / "cdv-desktop.1.log", "older\n");
    write_file(dir.path() / "cdv-desktop.2.log", "oldest\n");
    auto f = facility_in(dir.path());
    f->log(Level::Info, "t", "first");
    auto live = read_file(dir.path() / "cdv-desktop.log");
    EXPECT_EQ(live.size(), 999'999u + std::string("2026-01-02T03:04:05Z INFO  t first\n").size());
    EXPECT_FALSE(fs::exists(dir.path() / "cdv-desktop.3.log"));

    // Each file moves up one place: the live file becomes .1, "older" moves to .2 and "oldest" is
    // dropped. There is no third numbered file.
    f->log(Level::Info, "t", "second");
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.log"), "2026-01-02T03:04:05Z INFO  t second\n");
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.1.log"), live);
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.2.log"), "older\n");
}

TEST(Rotation, OversizedFileFromAnEarlierRunRotatesAtOnceWithMissingFirstFile) {
    TempDir dir;
    write_file(dir.path() / "cdv-desktop.log", std::string(1'200'000, 'y') + "\n");
    // The .1 file is missing on purpose. Rotation still drops .2, finds nothing to move into its
    // place, and puts the live file at .1, so .2 no longer exists afterwards.
    write_file(dir.path() / "cdv-desktop.2.log", "oldest\n");
    auto f = facility_in(dir.path());
    f->log(Level::Info, "t", "new");
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.log"), "2026-01-02T03:04:05Z INFO  t new\n");
    EXPECT_EQ(fs::file_size(dir.path() / "cdv-desktop.1.log"), 1'200'001u);
    EXPECT_FALSE(fs::exists(dir.path() / "cdv-desktop.2.log"));
}

TEST(Rotation, FailedRenameKeepsWritingToTheLiveFile) {
    TempDir dir;
    const std::string old(100, 'z');
    write_file(dir.path() / "cdv-desktop.log", old + "\n");
    write_file(dir.path() / "cdv-desktop.1.log", "previous\n");
    // A non-empty folder where the oldest file goes: neither deletable nor a rename target.
    fs::create_directories(dir.path() / "cdv-desktop.2.log" / "keep");
    // The live file already holds 101 bytes against a limit of 50, so both records try to rotate.
    // With .2 blocked, .1 cannot move up, and the live file must not be renamed over it; both
    // records are appended instead.
    auto f = facility_in(dir.path(), 50);
    f->log(Level::Info, "t", "a");
    f->log(Level::Info, "t", "b");
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.log"),
              old + "\n2026-01-02T03:04:05Z INFO  t a\n2026-01-02T03:04:05Z INFO  t b\n");
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.1.log"), "previous\n");
}

TEST(Rotation, FailedReopenFailsTheWriteAndTheNextWriteRecovers) {
    TempDir dir;
    fs::path folder = dir.path() / "logs";
    fs::create_directories(folder);
    // The constructor does not open the file; that takes reopen.
    logging::RotatingFile never_opened(folder, "cdv-desktop");
    auto closed = never_opened.write("x\n");
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "log file is closed");

    logging::RotatingFile file(folder, "cdv-desktop", 10);
    ASSERT_TRUE(file.reopen().ok());
    // These 11 bytes pass the limit of 10, so the next write has to rotate and open a new file.
    ASSERT_TRUE(file.write("0123456789\n").ok());
    fs::remove_all(folder);
    auto failed = file.write("lost\n");
    ASSERT_FALSE(failed.ok());
    // 2 is ENOENT on Linux: the folder for the new file is gone.
    EXPECT_NE(failed.error().find("(os error 2)"), std::string::npos) << failed.error();

    fs::create_directories(folder);
    // The failed write leaves the object usable: this one opens the file again by itself. The text
    // "lost" is not kept for later, so the file holds only "back".
    auto ok = file.write("back\n");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(read_file(folder / "cdv-desktop.log"), "back\n");
}

// 8 threads, 500 records each.
static void hammer(logging::Facility& f) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads start. f can be a
        // reference since every thread is joined before the function returns.
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 500; ++i) {
                f.log(Level::Info, "cdv_desktop_lib::test", fmt::format("thread {} line {} {}", t, i, std::string(40, '.')));
            }
        });
    }
    for (auto& th : threads) th.join();
}

TEST(Rotation, ConcurrentWritersLeaveEveryLineWhole) {
    // The 40 dots at the end of each record make a cut or mixed line fail the match.
    const std::regex whole(R"(2026-01-02T03:04:05Z INFO  cdv_desktop_lib::test thread [0-7] line \d+ \.{40})");
    TempDir dir;
    // The temporary shared_ptr lives until the end of this statement, so the facility outlasts all
    // the threads.
    hammer(*facility_in(dir.path(), 40'000));
    std::size_t count = 0;
    for (const char* name : {"cdv-desktop.log", "cdv-desktop.1.log", "cdv-desktop.2.log"}) {
        std::string text = read_file(dir.path() / name);
        ASSERT_TRUE(text.empty() || text.back() == '\n') << name;
        for (const auto& line : split_lines(text)) {
            EXPECT_TRUE(std::regex_match(line, whole)) << name << ": " << line;
            ++count;
        }
    }
    // 4,000 records of about 108 bytes far exceed three files of 40,000 bytes, so older ones are
    // rotated away and only a lower bound can be checked.
    EXPECT_GT(count, 100u);

    // Without rotation nothing is lost.
    TempDir big;
    // The same records come to about 430 KB, which stays under the default limit, so all 8 × 500
    // must be present.
    hammer(*facility_in(big.path()));
    auto lines = split_lines(read_file(big.path() / "cdv-desktop.log"));
    EXPECT_EQ(lines.size(), 4000u);
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(TailLines, TakesNewestLinesAcrossFilesOldestFirst) {
    TempDir dir;
    std::string older, live;
    for (int i = 0; i < 300; ++i) older += fmt::format("old {}\n", i);
    for (int i = 0; i < 49; ++i) live += fmt::format("new {}\r\n", i);
    live += "new 49 token=abc";  // no final line end
    write_file(dir.path() / "cdv-desktop.1.log", older);
    write_file(dir.path() / "cdv-desktop.log", live);
    write_file(dir.path() / "cdv-desktop.2.log", "never reached\n");

    // The live file gives its 50 lines and .1 fills the other 150 with its newest, old 150 to old
    // 299. The result still reads from oldest to newest.
    auto lines = logging::tail_lines(dir.path(), "cdv-desktop", 200);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "old 150");
    EXPECT_EQ(lines[149], "old 299");
    EXPECT_EQ(lines[150], "new 0");
    // Lines are redacted when read as well, which covers text that did not pass through the
    // facility. The last line counts even without a line end.
    EXPECT_EQ(lines.back(), "new 49 token=[redacted]");

    auto all = logging::tail_lines(dir.path(), "cdv-desktop", 1000);
    // All three files together: 1 + 300 + 50 lines.
    ASSERT_EQ(all.size(), 351u);
    EXPECT_EQ(all.front(), "never reached");

    EXPECT_TRUE(logging::tail_lines(dir.path() / "missing", "cdv-desktop", 200).empty());

    // A live "file" that cannot be read is skipped.
    fs::remove(dir.path() / "cdv-desktop.log");
    // A folder under the live name exists but cannot be read as a file. The older files must still
    // be returned, 1 + 300 lines.
    fs::create_directories(dir.path() / "cdv-desktop.log");
    auto skipped = logging::tail_lines(dir.path(), "cdv-desktop", 1000);
    ASSERT_EQ(skipped.size(), 301u);
    EXPECT_EQ(skipped.back(), "old 299");
}

TEST(TailLines, ReadsOnlyWholeLinesOfTheLastBytesOfALongFile) {
    TempDir dir;
    std::string text;
    int n = 0;
    while (text.size() < 600'000) text += fmt::format("line {:06} {}\n", n++, std::string(50, '.'));
    write_file(dir.path() / "cdv-desktop.log", text);
    // The file has about 9,500 lines, so the line count does not limit the result; only
    // TAIL_READ_BYTES does.
    auto lines = logging::tail_lines(dir.path(), "cdv-desktop", 100'000);
    ASSERT_FALSE(lines.empty());
    const std::regex whole(R"(line \d{6} \.{50})");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
    EXPECT_EQ(lines.back(), fmt::format("line {:06} {}", n - 1, std::string(50, '.')));
    std::size_t bytes = 0;
    // Adds back the line end that tail_lines strips, so the sum can be compared with bytes in the
    // file.
    for (const auto& l : lines) bytes += l.size() + 1;
    EXPECT_LE(bytes, logging::TAIL_READ_BYTES);
    // Reading can start in the middle of a line, and that partial line is dropped. A line takes 63
    // bytes with its line end, so less than 100 bytes may be missing.
    EXPECT_GT(bytes, logging::TAIL_READ_BYTES - 100);

    // One long line without a line end in the last bytes: nothing whole to show.
    write_file(dir.path() / "cdv-desktop.log", std::string(300'000, 'q'));
    EXPECT_TRUE(logging::tail_lines(dir.path(), "cdv-desktop", 10).empty());
}

TEST(Panic, GuardedFrameLogsAndKeepsTheThreadAlive) {
    TempDir dir;
    logging::set_facility(facility_in(dir.path()));
    bool finished = false;
    std::thread worker([&] {
        // Without the guard, an exception leaving the thread's function would end the whole
        // process. run_guarded logs it and returns false, and the thread goes on to the next call.
        bool ok = logging::run_guarded("sync worker", [] { throw std::runtime_error("boom"); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(logging::run_guarded("sync worker", [] {}));
        finished = true;
    });
    worker.join();
    logging::set_facility(nullptr);
    // finished is a plain bool because it is read only after join.
    EXPECT_TRUE(finished);
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.log"),
              "2026-01-02T03:04:05Z ERROR cdv_desktop_lib::logging panic: exception in sync worker: boom\n");
}

TEST(PanicDeathTest, UncaughtExceptionIsLoggedBeforeThePreviousHandler) {
    TempDir dir;
    // The statement runs in a child process, which writes its log into the folder the parent reads
    // below. The expected text is what the standard library's own terminate handler prints to
    // standard error, so it proves that the hook passes control on after logging.
    EXPECT_DEATH(
        {
            logging::set_facility(facility_in(dir.path()));
            logging::install_panic_hook();
            std::thread([] { throw std::runtime_error("fatal thing"); }).join();
        },
        "terminate called after throwing an instance of 'std::runtime_error'");
    EXPECT_EQ(read_file(dir.path() / "cdv-desktop.log"),
              "2026-01-02T03:04:05Z ERROR cdv_desktop_lib::logging panic: uncaught exception: fatal thing\n");
}
