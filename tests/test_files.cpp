// The one file writer and the one descriptor guard: the flush rule of every writer of the program,
// the writer's steps, and the create-only rename where the kernel has no RENAME_NOREPLACE.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "library/graphics.h"
#include "library/projects.h"
#include "platform/desktop_entry.h"
#include "platform/replace_file.h"
#include "sync/deferred.h"
#include "sync/library_runs.h"
#include "sync_fixture.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/walk.h"

namespace fs = std::filesystem;

// A shim in this program, as a preloaded one would be: fsync fails with FSYNC_ERRNO (as on some
// FUSE and network file systems) and renameat2 with EINVAL (a kernel or file system without it),
// for every caller, also one that does not flush through util::flush.
namespace {
std::atomic<int> FSYNC_ERRNO{0};
std::atomic<bool> NO_RENAMEAT2{false};
}  // namespace

extern "C" int fsync(int fd) {
    if (int e = FSYNC_ERRNO.load(); e != 0) {
        errno = e;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    if (NO_RENAMEAT2.load()) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().native());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// ---- the guard

TEST(Fd, ClosesOnceHandsOverAndKeepsErrno) {
    static_assert(!std::is_copy_constructible_v<util::Fd> && !std::is_copy_assignable_v<util::Fd>);
    const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        util::Fd a(raw);
        util::Fd b(std::move(a));
        EXPECT_FALSE(a.ok());
        EXPECT_EQ(b.get(), raw);
        util::Fd c;
        c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c.get(), raw);
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT);  // a guard going out of scope leaves the caller's errno alone
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(util::Fd(kept).release(), kept);
    EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);
    ::close(kept);
}

// ---- the folder walk

// Every folder the walk opened is closed when it ends: at the end of the tree, when a descriptor
// cannot be listed, and when the visitor throws with four folders open.
TEST(Walk, ClosesEveryFolderItOpenedAlsoWhenTheVisitorThrows) {
    char tmpl[] = "/tmp/cindral-walk-XXXXXX";
    const fs::path root(::mkdtemp(tmpl));
    struct Removed {
        fs::path path;
        ~Removed() { fs::remove_all(path); }
    } removed{root};
    fs::create_directories(root / "a" / "b" / "c");
    spit(root / "a" / "b" / "c" / "deep.ttf", "x");
    auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();

    std::vector<std::string> seen;
    auto enter_all = [&](const fs::path& parent, const util::WalkEntry& e) -> std::optional<fs::path> {
        seen.push_back((parent / e.name).lexically_relative(root).string());
        if (e.is_dir) return parent / e.name;
        return std::nullopt;
    };
    EXPECT_TRUE(util::walk(root, root, enter_all));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/deep.ttf"}));
    EXPECT_EQ(open_descriptors(), before);

    util::walk_open_dir(util::Fd(::open((root / "a" / "b" / "c" / "deep.ttf").c_str(), O_RDONLY | O_CLOEXEC)), root,
                        enter_all);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(open_descriptors(), before);

    auto throw_at_file = [](const fs::path& parent, const util::WalkEntry& e) -> std::optional<fs::path> {
        if (!e.is_dir) throw std::runtime_error("the visitor failed");
        return parent / e.name;
    };
    EXPECT_THROW(util::walk(root, root, throw_at_file), std::runtime_error);
    EXPECT_EQ(open_descriptors(), before);
}

// ---- the writer

class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-files-XXXXXX";
        root = fs::path(::mkdtemp(tmpl));
    }
    void TearDown() override {
        FSYNC_ERRNO = 0;
        NO_RENAMEAT2 = false;
        fs::remove_all(root);
    }
    fs::path root;
};

util::WriteOptions options(util::Commit commit) {
    util::WriteOptions o;
    o.temporary = ".file.tmp";
    o.commit = commit;
    return o;
}

// Only a flush that failed for another reason than a file system that cannot flush fails a write,
// whichever way the file is written; the failed write leaves the old file and no temporary one.
TEST_F(Writer, OneFlushRuleForEveryKindOfWrite) {
    struct Kind {
        const char* what;
        util::Commit commit;
        bool old_file;
        std::function<util::Result<util::Written, util::WriteError>(const fs::path& target)> write;
    };
    auto whole = [](util::Commit commit) {
        return [commit](const fs::path& target) { return util::write_file(target, "new", options(commit)); };
    };
    const std::vector<Kind> kinds = {
        {"replace", util::Commit::Replace, true, whole(util::Commit::Replace)},
        {"create only", util::Commit::CreateOnly, false, whole(util::Commit::CreateOnly)},
        {"staged", util::Commit::Stage, true, whole(util::Commit::Stage)},
        {"in pieces", util::Commit::Replace, true,
         [](const fs::path& target) -> util::Result<util::Written, util::WriteError> {
             auto w = util::FileWriter::create(target, options(util::Commit::Replace));
             if (!w) return util::err(w.error());
             EXPECT_TRUE(w->write("ne").ok());
             EXPECT_TRUE(w->write("w").ok());
             return w->commit();
         }},
        {"by folder descriptor", util::Commit::CreateOnly, false,
         [](const fs::path& target) {
             util::Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             return util::write_file(dir.get(), target.filename().native(), "new", options(util::Commit::CreateOnly));
         }},
    };
    for (const auto& kind : kinds) {
        for (int e : {0, EINVAL, EROFS, ENOTSUP, EIO}) {  // EOPNOTSUPP is ENOTSUP on Linux
            SCOPED_TRACE(fmt::format("{}, flush errno {}", kind.what, e));
            const fs::path folder = root / fmt::format("{}-{}", kind.what, e);
            fs::create_directories(folder);
            const fs::path target = folder / "file.txt";
            if (kind.old_file) spit(target, "old");
            FSYNC_ERRNO = e;
            auto written = kind.write(target);
            FSYNC_ERRNO = 0;
            if (e == EIO) {
                ASSERT_FALSE(written.ok());
                EXPECT_EQ(written.error().step, util::WriteStep::Flush);
                EXPECT_EQ(written.error().error, EIO);
                EXPECT_EQ(written.error().text(), "Input/output error (os error 5)");
                EXPECT_EQ(names(folder), kind.old_file ? std::set<std::string>{"file.txt"} : std::set<std::string>{});
                if (kind.old_file) {
                    EXPECT_EQ(slurp(target), "old");
                }
                continue;
            }
            ASSERT_TRUE(written.ok()) << written.error().text();
            EXPECT_TRUE(written->modified.has_value());
            if (kind.commit == util::Commit::Stage) {
                EXPECT_EQ(slurp(target), "old");
                EXPECT_EQ(slurp(folder / ".file.tmp"), "new");
            } else {
                EXPECT_EQ(slurp(target), "new");
                EXPECT_EQ(names(folder), std::set<std::string>{"file.txt"});
            }
        }
    }
}

TEST_F(Writer, CreateOnlyNeverReplacesAndAFailedRenameKeepsTheFileOnlyWhenAsked) {
    const fs::path target = root / "file.txt";
    spit(target, "old");
    auto taken = util::write_file(target, "new", options(util::Commit::CreateOnly));
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().step, util::WriteStep::Rename);
    EXPECT_EQ(taken.error().error, EEXIST);
    EXPECT_FALSE(taken.error().kept);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names(root), std::set<std::string>{"file.txt"});

    // The caller's step runs once the file is complete, just before the rename; its errno stands
    // for the rename's, and a failure the caller names keeps the complete file for a later move.
    auto in_use = options(util::Commit::Replace);
    in_use.before_rename = [&] {
        EXPECT_EQ(slurp(root / ".file.tmp"), "new");
        return EBUSY;
    };
    in_use.keep_on = [](int e) { return e == EBUSY; };
    auto waiting = util::write_file(target, "new", in_use);
    ASSERT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.error().step, util::WriteStep::Rename);
    EXPECT_EQ(waiting.error().error, EBUSY);
    EXPECT_TRUE(waiting.error().kept);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(slurp(root / ".file.tmp"), "new");

    // A temporary name already taken (here by the kept file, or by a link) is never written through.
    fs::create_symlink(root / "elsewhere", root / ".link.tmp");
    for (const char* temporary : {".file.tmp", ".link.tmp"}) {
        auto o = options(util::Commit::Replace);
        o.temporary = temporary;
        auto refused = util::write_file(target, "newer", o);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().step, util::WriteStep::Open);
        EXPECT_EQ(refused.error().error, EEXIST);
    }
    EXPECT_EQ(slurp(root / ".file.tmp"), "new");
    EXPECT_FALSE(fs::exists(root / "elsewhere"));

    // A writer that goes uncommitted takes its temporary file with it.
    auto o = options(util::Commit::Replace);
    o.temporary = ".other.tmp";
    {
        auto w = util::FileWriter::create(root / "other.txt", o);
        ASSERT_TRUE(w.ok());
        EXPECT_TRUE(w->write("part").ok());
        EXPECT_TRUE(fs::exists(root / ".other.tmp"));
    }
    EXPECT_FALSE(fs::exists(root / ".other.tmp"));
    EXPECT_FALSE(fs::exists(root / "other.txt"));
}

TEST_F(Writer, ModeBitsAreExactWhenGivenAndTheFolderIsMadeWhenMissing) {
    const mode_t old_umask = ::umask(077);
    auto o = options(util::Commit::Replace);
    o.mode = 0644;
    auto exact = util::write_file(root / "a" / "b" / "exact.txt", "x", o);
    auto plain = util::write_file(root / "a" / "b" / "plain.txt", "x", options(util::Commit::Replace));
    ::umask(old_umask);
    ASSERT_TRUE(exact.ok() && plain.ok());
    EXPECT_EQ(mode_of(root / "a" / "b" / "exact.txt"), 0644u);
    EXPECT_EQ(mode_of(root / "a" / "b" / "plain.txt"), 0600u);  // 0666 less the umask

    // Until its commit a file with mode bits of its own is its owner's alone (a program is not
    // runnable half written).
    o.mode = 0755;
    auto program = util::FileWriter::create(root / "program", o);
    ASSERT_TRUE(program.ok());
    struct stat st {};
    ASSERT_EQ(::fstat(program->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(program->commit().ok());
    EXPECT_EQ(mode_of(root / "program"), 0755u);

    spit(root / "file", "");
    auto no_folder = util::write_file(root / "file" / "x.txt", "x", options(util::Commit::Replace));
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().step, util::WriteStep::Folder);
}

// The folders made are exactly those that were missing, outermost first, so that a caller flushes
// each one's parent; a file in the way is refused.
TEST_F(Writer, CreateFoldersNamesEachFolderItMade) {
    spit(root / "file", "");
    struct Case {
        std::string folder;  // below root
        std::optional<std::vector<std::string>> made;  // nothing: refused
    };
    const std::vector<Case> cases = {
        {"a/b/c", std::vector<std::string>{"a", "a/b", "a/b/c"}},
        {"a/b/c", std::vector<std::string>{}},
        {"a/d/", std::vector<std::string>{"a/d"}},
        {"file", std::nullopt},
        {"file/x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        auto made = util::create_folders(root / c.folder);
        ASSERT_EQ(made.ok(), c.made.has_value());
        if (!made) {
            EXPECT_EQ(made.error(), util::os_error_text(ENOTDIR));
            continue;
        }
        std::vector<std::string> rel;
        for (const fs::path& f : *made) rel.push_back(fs::relative(f, root).generic_string());
        EXPECT_EQ(rel, *c.made);
    }
}

// ---- folder changes owed to the disk

// The folders flushed through util::flush, in order, and whether any descriptor flushed could
// outlive an exec.
struct FolderFlushLog {
    static inline std::vector<std::string> folders;
    static inline bool inheritable = false;
    static int record(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
        folders.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable = true;
        return 0;
    }
};

// Each owed folder is flushed once however it was reached (its path, a link to it, a descriptor,
// as the parent of a folder made), as it was reached even when renamed since, through a
// close-on-exec descriptor; what a flush elsewhere covered is not flushed again, and a config
// scope's debt is paid by a step's flush of the same folder.
TEST_F(Writer, OwedFoldersAreFlushedOnceAsTheyWereReached) {
    for (const char* f : {"a/made", "b", "c", "scope"}) fs::create_directories(root / f);
    fs::create_directory_symlink(root / "a", root / "link");
    spit(root / "file", "");
    util::test_hooks::set_flush_for_tests(FolderFlushLog::record);
    struct Reset {
        ~Reset() { util::test_hooks::set_flush_for_tests(nullptr); }
    } reset;
    FolderFlushLog::folders.clear();

    util::OwedFlushes owed;
    owed.owe(root / "a");
    owed.owe(root / "link");
    const util::Fd a(::open((root / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    owed.owe(a.get());
    owed.owe_parents({root / "a" / "made", root / "c" / "x"});
    owed.owe(root / "b");
    owed.forget(root / "b");
    owed.owe(root / "missing");
    owed.owe(root / "file");
    util::OwedFlushes other;
    other.owe(root / "a");
    other.hand_to(owed);
    EXPECT_TRUE(other.empty());
    fs::rename(root / "c", root / "c2");
    EXPECT_EQ(owed.flush().size(), 2u);
    EXPECT_TRUE(owed.empty());
    EXPECT_EQ(FolderFlushLog::folders, (std::vector<std::string>{(root / "a").string(), (root / "c2").string()}));
    EXPECT_TRUE(owed.flush().empty());

    // One more than are held flushes those held first, so no step holds descriptors without end.
    FolderFlushLog::folders.clear();
    for (std::size_t n = 0; n <= util::OwedFlushes::MAX_HELD; ++n) {
        fs::create_directory(root / fmt::format("many-{}", n));
        owed.owe(root / fmt::format("many-{}", n));
    }
    EXPECT_EQ(FolderFlushLog::folders.size(), util::OwedFlushes::MAX_HELD);
    EXPECT_EQ(owed.flush().size(), 1u);
    EXPECT_FALSE(FolderFlushLog::inheritable);

    FolderFlushLog::folders.clear();
    {
        config::FolderFlushes scope;
        scope.owe(root / "scope");
        owed.owe(root / "scope");
        EXPECT_EQ(config::flush_owed(owed), 1u);
    }
    EXPECT_EQ(FolderFlushLog::folders, std::vector<std::string>{(root / "scope").string()});
}

// ---- the create-only rename without RENAME_NOREPLACE

// The same answers with the kernel's flag and through the link-and-unlink fallback, whose folder
// branch checks the destination itself: a plain rename would replace an empty folder.
TEST_F(Writer, RenameNoreplaceGivesTheSameAnswersWithoutTheKernelFlag) {
    struct Case {
        const char* what;
        bool folder;                   // the source is a folder (with a file in it)
        std::optional<bool> existing;  // what is at the destination: nothing, a file (false), a folder (true)
    };
    const std::vector<Case> cases = {
        {"file to a free name", false, std::nullopt},
        {"file onto a file", false, false},
        {"file onto an empty folder", false, true},
        {"folder to a free name", true, std::nullopt},
        {"folder onto a file", true, false},
        {"folder onto an empty folder", true, true},
    };
    for (bool fallback : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, fallback ? ", without the flag" : ""));
            const fs::path folder = root / fmt::format("{}-{}", c.what, fallback);
            fs::create_directories(folder);
            const fs::path from = folder / "from", to = folder / "to";
            if (c.folder) {
                fs::create_directory(from);
                spit(from / "inside", "in");
            } else {
                spit(from, "from");
            }
            if (c.existing == false) spit(to, "to");
            if (c.existing == true) fs::create_directory(to);

            NO_RENAMEAT2 = fallback;
            const int r = util::rename_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
            const int e = errno;
            NO_RENAMEAT2 = false;
            if (c.existing) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(e, EEXIST);
                EXPECT_TRUE(fs::exists(from));
                if (*c.existing) {
                    EXPECT_TRUE(fs::is_empty(to));
                } else {
                    EXPECT_EQ(slurp(to), "to");
                }
                continue;
            }
            EXPECT_EQ(r, 0) << util::os_error_text(e);
            EXPECT_FALSE(fs::exists(from));
            EXPECT_EQ(c.folder ? slurp(to / "inside") : slurp(to), c.folder ? "in" : "from");
        }
    }
}

// ---- every writer of the program on a file system that cannot flush

// A whole first sync (config.json, state files, fonts, graphics, saved projects) and the other
// writers: deferred writes, the autostart entry and the program file's replacement.
class FlushUnsupported : public test_support::SyncTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        connect();
        change([](config::AppConfig& c) {
            c.sync_graphics = true;
            c.sync_projects = true;
        });
        sync_engine::install_library_runs({graphics::sync_graphics, projects::sync_projects});
    }
    void TearDown() override {
        FSYNC_ERRNO = 0;
        SyncTest::TearDown();
    }
};

TEST_P(FlushUnsupported, EveryWriterStillWrites) {
    const std::string font = test_support::font_bytes("flush");
    server.add_font("Flush.ttf", font);
    server.add_graphic("Star", "Logos", "<svg>star</svg>");
    server.add_graphic("Moon", "Logos/Night", "<svg>moon</svg>");
    server.add_project("sign", "Sign", {fake::ProjectFile{"", "design", std::nullopt, "sign.svg", "<svg/>"}});

    FSYNC_ERRNO = GetParam();
    auto report = run();
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(report->installed, 1u);
    EXPECT_EQ(report->failed, 0u);
    ASSERT_TRUE(report->graphics.has_value());
    EXPECT_EQ(report->graphics->downloaded, 2u);
    EXPECT_EQ(report->graphics->failed, 0u);
    EXPECT_EQ(report->projects_downloaded, 1u);
    EXPECT_EQ(slurp(font_dir / "Flush.ttf"), font);
    EXPECT_EQ(slurp(graphics_dir / "Logos" / "Night" / "Moon.svg"), "<svg>moon</svg>");
    EXPECT_EQ(slurp(projects_dir / "Sign" / "sign.svg"), "<svg/>");
    EXPECT_TRUE(fs::exists(projects_dir / "Sign" / std::string(projects::LINK_FILE)));
    change([](config::AppConfig& c) { c.device_name = "Flushless"; });
    EXPECT_EQ(stored().device_name, "Flushless");

    const fs::path other = graphics_dir / "Other";
    EXPECT_TRUE(deferred::write_atomically(other / "deferred.svg", "<svg/>", deferred::never_in_use).ok());
    EXPECT_EQ(slurp(other / "deferred.svg"), "<svg/>");

    EXPECT_TRUE(platform::desktop_entry::write_if_changed(other / "entry.desktop", "[Desktop Entry]\n").ok());
    EXPECT_EQ(slurp(other / "entry.desktop"), "[Desktop Entry]\n");

    const fs::path program = other / "program";
    spit(program, "old");
    fs::permissions(program, fs::perms::owner_all);
    auto replacement = platform::ReplacementFile::create(program);
    ASSERT_TRUE(replacement.ok()) << replacement.error();
    ASSERT_TRUE(replacement->write("new").ok());
    auto committed = replacement->commit();
    EXPECT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(slurp(program), "new");
    EXPECT_EQ(mode_of(program), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Errno, FlushUnsupported, ::testing::Values(EINVAL, EROFS, ENOTSUP),
                         [](const auto& info) { return std::string(info.param == EINVAL   ? "EINVAL"
                                                                   : info.param == EROFS  ? "EROFS"
                                                                                          : "ENOTSUP"); });

}  // namespace
