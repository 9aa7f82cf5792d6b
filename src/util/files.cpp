/*
 * Reads and writes whole files through raw descriptors, and gets changes to files and folders onto
 * the disk. A write goes through FileWriter: create opens a new temporary file in a held folder,
 * write adds pieces to it, and commit flushes, closes and renames it, so a reader of the final
 * name does not see a half-written file. The rename is durable once the folder is flushed too,
 * which commit leaves to the caller through flush_folder or OwedFlushes. The fsync and fdatasync
 * calls share one atomic hook pointer, which tests can swap.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "util/os_error.h"

namespace util {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NOCTTY keeps a terminal device at this path from becoming the process's controlling
    // terminal.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return err(last_os_error_text());
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        // The last read is cut to what the limit leaves: with a limit of 70000, a full first read
        // takes 65536 bytes and the next asks for 4464.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - data.size()));
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(last_os_error_text());
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write of 3 bytes out of 10, the view starts at the fourth byte and the
        // loop goes on with the remaining 7.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the flag or the call is not supported. Any other, EEXIST
    // included, is the final answer.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // linkat fails with EEXIST when the destination exists, so the check and the new name are one
    // step. The file has both names until the unlink.
    if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
        ::unlinkat(from_dir, from, 0);
        return 0;
    }
    if (errno != EPERM) return -1;
    // A folder cannot be linked: check, then rename (a rename never replaces a non-empty folder).
    struct stat st {};
    // Links are not followed, so a dangling link at the destination still counts as something
    // there.
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(from_dir, from, to_dir, to);
}

bool flush_unsupported(int err) { return err == EINVAL || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP; }

namespace {
std::atomic<test_hooks::FlushFn> g_flush{nullptr};
}  // namespace

int flush(int fd) {
    // Loaded once, so the null check and the call see the same pointer even if the hook is swapped
    // between them.
    test_hooks::FlushFn hook = g_flush.load();
    return hook != nullptr ? hook(fd) : ::fsync(fd);
}

int flush_data(int fd) {
    test_hooks::FlushFn hook = g_flush.load();
    return hook != nullptr ? hook(fd) : ::fdatasync(fd);
}

void flush_folder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)flush(dir.get());
}

Result<std::vector<std::filesystem::path>> create_folders(const std::filesystem::path& folder) {
    std::filesystem::path path = folder.lexically_normal();
    // Normalizing "a/b/" keeps the trailing slash, and its parent_path is "a/b". Without this step
    // the walk below would list the same folder twice.
    if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    std::vector<std::filesystem::path> missing;  // innermost first
    struct stat st {};
    // Climbs until something exists. For a/b/c where just a exists, `missing` becomes a/b/c, a/b,
    // and `st` then describes a.
    for (; !path.empty() && ::stat(path.c_str(), &st) != 0; path = path.parent_path()) {
        if (errno != ENOENT) return err(last_os_error_text());
        missing.push_back(path);
        // The root is its own parent, so the walk would not end without this.
        if (path == path.parent_path()) break;
    }
    std::vector<std::filesystem::path> made;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            made.push_back(*it);
            continue;
        }
        // Made by someone else meanwhile: theirs to flush.
        if (errno != EEXIST) return err(last_os_error_text());
        if (::stat(it->c_str(), &st) != 0) return err(last_os_error_text());
        if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
    }
    // With nothing missing, `st` describes the requested path itself. A plain file higher up has
    // already failed the walk, as stat gives ENOTDIR below it.
    if (missing.empty() && !path.empty() && !S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
    return made;
}

namespace test_hooks {
FlushFn set_flush_for_tests(FlushFn flush) { return g_flush.exchange(flush); }
}  // namespace test_hooks

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // Guards are often destroyed on the way out of a failed call, and close may set errno; the
        // caller must still see the error of the call that failed.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

namespace {
std::optional<FolderId> folder_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}
}  // namespace

void OwedFlushes::owe(Fd dir) {
    if (!dir) return;
    std::optional<FolderId> id = folder_id(dir.get());
    // When the folder is already owed, the new descriptor is closed on return and the first one
    // stays.
    if (!id || std::any_of(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.id == *id; })) return;
    // Flushing empties the list, so the 65th folder is held alone after the first 64 are flushed.
    if (owed_.size() == MAX_HELD) (void)flush();
    owed_.push_back({*id, std::move(dir)});
}

void OwedFlushes::owe(const std::filesystem::path& folder) {
    owe(Fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

void OwedFlushes::owe(int dir) { owe(Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0))); }

void OwedFlushes::owe_parents(const std::vector<std::filesystem::path>& made) {
    for (const std::filesystem::path& folder : made) owe(folder.parent_path());
}

void OwedFlushes::forget(const FolderId& folder) {
    std::erase_if(owed_, [&](const Owed& o) { return o.id == folder; });
}

void OwedFlushes::forget(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) == 0) forget(FolderId{st.st_dev, st.st_ino});
}

// An id is returned whether or not its flush succeeded. Clearing the list closes the descriptors.
std::vector<FolderId> OwedFlushes::flush() {
    std::vector<FolderId> flushed;
    flushed.reserve(owed_.size());
    for (Owed& o : owed_) {
        (void)util::flush(o.dir.get());
        flushed.push_back(o.id);
    }
    owed_.clear();
    return flushed;
}

void OwedFlushes::hand_to(OwedFlushes& other) {
    // Going through owe drops folders that `other` already holds and keeps it within MAX_HELD,
    // which may flush its earlier ones now.
    for (Owed& o : owed_) other.owe(std::move(o.dir));
    owed_.clear();
}

std::string WriteError::text() const { return os_error_text(error); }

namespace {
Err<WriteError> failed(WriteStep step, int error) { return err(WriteError{step, error, false}); }
}  // namespace

FileWriter::FileWriter(Fd dir, std::string name, WriteOptions options, Fd file)
    : dir_(std::move(dir)), name_(std::move(name)), options_(std::move(options)), file_(std::move(file)) {}

// The source gives up the temporary file, or its destructor would remove the file that the new
// writer is still using.
FileWriter::FileWriter(FileWriter&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      options_(std::move(other.options_)),
      file_(std::move(other.file_)),
      owns_temporary_(std::exchange(other.owns_temporary_, false)) {}

FileWriter::~FileWriter() {
    file_.reset();
    // Members are destroyed after this body, so dir_ is still open for the removal.
    if (owns_temporary_) ::unlinkat(dir_.get(), options_.temporary.c_str(), 0);
}

Result<FileWriter, WriteError> FileWriter::create(int dir, std::string name, WriteOptions options) {
    Fd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!own) return failed(WriteStep::Folder, errno);
    if (options.temporary.empty() || options.temporary == name) return failed(WriteStep::Open, EINVAL);
    // O_EXCL refuses an existing entry, so the file is surely this writer's own and the destructor
    // may remove it.
    Fd file(::openat(own.get(), options.temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     options.mode ? 0600 : 0666));
    if (!file) return failed(WriteStep::Open, errno);
    return FileWriter(std::move(own), std::move(name), std::move(options), std::move(file));
}

Result<FileWriter, WriteError> FileWriter::create(const std::filesystem::path& target, WriteOptions options) {
    std::filesystem::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return failed(WriteStep::Folder, ec.value());
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed(WriteStep::Folder, errno);
    return create(dir.get(), target.filename().native(), std::move(options));
}

// A failed write may leave part of the bytes in the file, and commit does not remember the
// failure: the caller must stop there, as write_whole does.
Result<void, WriteError> FileWriter::write(std::string_view bytes) {
    if (!file_) return failed(WriteStep::Write, EBADF);
    if (!write_all(file_.get(), bytes)) return failed(WriteStep::Write, errno);
    return {};
}

Result<Written, WriteError> FileWriter::commit() {
    if (!file_) return failed(WriteStep::Close, EBADF);
    // fchmod is not subject to the umask, unlike the mode given to openat.
    if (options_.mode && ::fchmod(file_.get(), *options_.mode) != 0) return failed(WriteStep::Mode, errno);
    // A file that did not reach the disk must not take the final name; a file system that cannot
    // flush at all leaves nothing to wait for.
    if (flush(file_.get()) != 0 && !flush_unsupported(errno)) return failed(WriteStep::Flush, errno);
    Written written;
    struct stat st {};
    if (::fstat(file_.get(), &st) == 0) written.modified = st.st_mtim;
    // release() comes first because Linux frees the descriptor even when close reports an error; a
    // second close could hit a number already reused. EINTR therefore counts as closed.
    if (::close(file_.release()) != 0 && errno != EINTR) return failed(WriteStep::Close, errno);
    if (options_.commit == Commit::Stage) {
        owns_temporary_ = false;
        return written;
    }
    // A non-zero answer skips the rename but still goes through keep_on below, just as a real
    // rename error does.
    int e = options_.before_rename ? options_.before_rename() : 0;
    if (e == 0) {
        const char* from = options_.temporary.c_str();
        const bool moved = options_.commit == Commit::CreateOnly
                               ? rename_noreplace(dir_.get(), from, dir_.get(), name_.c_str()) == 0
                               : ::renameat(dir_.get(), from, dir_.get(), name_.c_str()) == 0;
        if (moved) {
            owns_temporary_ = false;
            return written;
        }
        e = errno;
    }
    if (options_.keep_on != nullptr && options_.keep_on(e)) {
        owns_temporary_ = false;
        return err(WriteError{WriteStep::Rename, e, true});
    }
    return failed(WriteStep::Rename, e);
}

namespace {
// The writer is owned here, so an early return destroys it and its temporary file goes with it.
Result<Written, WriteError> write_whole(Result<FileWriter, WriteError> writer, std::string_view bytes) {
    if (!writer) return err(std::move(writer).error());
    if (auto wrote = writer->write(bytes); !wrote) return err(std::move(wrote).error());
    return writer->commit();
}
}  // namespace

Result<Written, WriteError> write_file(int dir, std::string name, std::string_view bytes, WriteOptions options) {
    return write_whole(FileWriter::create(dir, std::move(name), std::move(options)), bytes);
}

Result<Written, WriteError> write_file(const std::filesystem::path& target, std::string_view bytes,
                                       WriteOptions options) {
    return write_whole(FileWriter::create(target, std::move(options)), bytes);
}

}  // namespace util

