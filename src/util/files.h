#pragma once
// Reading a whole small file (state files): the bytes, or the operating system's error text;
// writing all of a buffer to a descriptor; the one guard of a descriptor; the one way to write a
// whole file (a temporary file beside it, written, flushed, renamed).
#include <sys/types.h>

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util {

// At most `limit` bytes are read (a caller that must notice growth asks for one byte more than it
// expects). Opened without blocking, so a FIFO in place of a file cannot hang the reader.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::uint64_t limit = UINT64_MAX);

// Writes all of `bytes` to `fd`, going on after EINTR and short writes; false with errno set.
bool write_all(int fd, std::string_view bytes);

// A rename that never replaces: RENAME_NOREPLACE, or a hard link and an unlink where the file
// system has no such flag. -1 with errno EEXIST when something is at the destination.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// Whether a failed fsync only means this file system cannot flush (so there is nothing to wait
// for), rather than that the data may not have reached the disk.
bool flush_unsupported(int err);

// fsync, or the test hook's stand-in for it. Every flush of a written file and of its folder goes
// through here.
int flush(int fd);
// fdatasync (the data and the size, which is all an appended line needs), or the same test hook.
int flush_data(int fd);
// Flushes a folder ("." for an empty path), which makes the renames in it durable. A folder that
// cannot be flushed only weakens durability, so its failure is nobody's.
void flush_folder(const std::filesystem::path& folder);

// Makes the folder and its missing parents (links followed), as std::filesystem::
// create_directories does, and returns the folders it made, outermost first: a new folder's entry
// in its parent is durable only once that parent is flushed, which is the caller's.
Result<std::vector<std::filesystem::path>> create_folders(const std::filesystem::path& folder);

// ---- a descriptor -----------------------------------------------------------------------------

// Closes its descriptor when it goes (errno is kept). Moved, never copied, so it closes once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    explicit operator bool() const { return ok(); }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// ---- folder changes not yet on the disk ------------------------------------------------------

// A folder as the file system knows it, whatever path or descriptor reached it.
struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

// The folders a step changed (a file renamed into or out of them, an entry removed, a folder made
// in them) whose change is not on the disk until the folder is flushed. Each is flushed once,
// before whatever relies on the change: the note of the step, a state file's save, the end of a
// scope. A folder is held open from the moment it is owed, so it is flushed as it was reached,
// never through its path again. At most MAX_HELD are held: one more flushes those held first,
// early rather than never.
class OwedFlushes {
public:
    static constexpr std::size_t MAX_HELD = 64;

    OwedFlushes() = default;
    OwedFlushes(OwedFlushes&&) = default;
    OwedFlushes& operator=(OwedFlushes&&) = default;

    // The folder at `folder` (links followed) or open as `dir` (duplicated, close-on-exec). A
    // folder that cannot be opened has nothing to flush and is passed over.
    void owe(const std::filesystem::path& folder);
    void owe(int dir);
    // The parent of each folder of `made` (create_folders' list): a new folder's entry.
    void owe_parents(const std::vector<std::filesystem::path>& made);
    // A flush made elsewhere covered the folder.
    void forget(const FolderId& folder);
    void forget(const std::filesystem::path& folder);
    bool empty() const { return owed_.empty(); }
    // Flushes each owed folder once, in the order owed, and forgets them; the folders flushed. A
    // failed flush only weakens durability (the change is made), so it is nobody's failure.
    std::vector<FolderId> flush();
    // Gives every owed folder to `other`, which flushes it in its turn.
    void hand_to(OwedFlushes& other);

private:
    struct Owed {
        FolderId id;
        Fd dir;
    };
    void owe(Fd dir);
    std::vector<Owed> owed_;
};

// ---- writing a whole file ---------------------------------------------------------------------

// The step of a write that failed.
enum class WriteStep { Folder, Open, Write, Mode, Flush, Close, Rename };

struct WriteError {
    WriteStep step = WriteStep::Open;
    int error = 0;      // errno of the step
    bool kept = false;  // Rename only: the complete temporary file stays (WriteOptions::keep_on)
    std::string text() const;  // os_error_text(error)
};

// How the written file takes its name.
enum class Commit {
    Replace,     // renamed over whatever has the name
    CreateOnly,  // renamed only while nothing has the name (EEXIST otherwise)
    Stage,       // left complete under its temporary name, for the caller to move
};

struct WriteOptions {
    // The temporary file's name in the folder; it must not exist (never opened through a link).
    std::string temporary;
    Commit commit = Commit::Replace;
    // The file's exact mode bits, set before the flush (the file is 0600 until then); without
    // them 0666 less the umask.
    std::optional<mode_t> mode;
    // The caller's step just before the rename (noting its own write, a test's stand-in failure):
    // a non-zero answer is taken as the rename's errno.
    std::function<int()> before_rename;
    // Which failed renames keep the complete temporary file (a destination in use, for a later move).
    bool (*keep_on)(int err) = nullptr;
};

struct Written {
    std::optional<timespec> modified;  // the file's modification time once flushed, when known
};

// One write: a new temporary file in a folder, written in pieces, then committed: mode, flush
// (a failure that flush_unsupported forgives is no failure; any other fails the write), close,
// rename. The temporary file is removed on every failure and when the writer goes uncommitted,
// except when kept or staged.
class FileWriter {
public:
    // In the folder open as `dir` (duplicated: the caller keeps its own descriptor); `name` is the
    // final name in it.
    static Result<FileWriter, WriteError> create(int dir, std::string name, WriteOptions options);
    // In the folder of `target` (made with its parents when missing; links followed).
    static Result<FileWriter, WriteError> create(const std::filesystem::path& target, WriteOptions options);

    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&&) = delete;
    ~FileWriter();

    Result<void, WriteError> write(std::string_view bytes);
    // The temporary file, open for reading and writing until the commit.
    int fd() const { return file_.get(); }
    Result<Written, WriteError> commit();

private:
    FileWriter(Fd dir, std::string name, WriteOptions options, Fd file);
    Fd dir_;
    std::string name_;
    WriteOptions options_;
    Fd file_;
    bool owns_temporary_ = true;
};

// A whole write of `bytes` as `name` in the folder open as `dir`.
Result<Written, WriteError> write_file(int dir, std::string name, std::string_view bytes, WriteOptions options);
// A whole write of `bytes` as `target` (its folder made when missing).
Result<Written, WriteError> write_file(const std::filesystem::path& target, std::string_view bytes,
                                       WriteOptions options);

namespace test_hooks {
// Replaces fsync for util::flush (nullptr restores it). Returns the previous one.
using FlushFn = int (*)(int fd);
FlushFn set_flush_for_tests(FlushFn flush);
}  // namespace test_hooks

}  // namespace util
