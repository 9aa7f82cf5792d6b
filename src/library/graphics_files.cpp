// File helpers of the graphics module: path pieces, re-reading a file before it is
// sent, and create-only placement of new files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "library/graphics.h"
#include "library/graphics_internal.h"
#include "library/naming.h"
#include "sync/deferred.h"
#include "sync/watcher.h"
#include "util/files.h"
#include "util/hashing.h"
#include "util/os_error.h"
#include "util/paths.h"

namespace graphics::detail {

// Splits relative paths at their last slash, reads files under a byte cap, and puts new files in
// place without replacing what is there. The re-read goes through the capped read loop, so a file
// that grows meanwhile cannot fill memory. The check for a blocked placement changes nothing on
// disk and its answer can go stale; the create-only rename settles whether the target was free.
std::optional<std::string> parent_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(rel.substr(0, slash));
}

std::string_view file_name_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

util::Result<std::string> read_up_to(int fd, std::uint64_t limit) {
    std::string bytes;
    char buf[65536];
    while (bytes.size() < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - bytes.size()));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            // A signal came before any byte was read; the read is simply tried again.
            if (errno == EINTR) continue;
            return util::err(util::last_os_error_text());
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> read_if_unchanged(const std::filesystem::path& path, std::string_view sha256) {
    // O_NOFOLLOW refuses a link only as the last piece of the path. O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the check on the descriptor then turns away.
    util::Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!f) return std::nullopt;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The extra byte tells a file over the limit from one exactly at it.
    auto bytes = read_up_to(f.get(), MAX_GRAPHIC_BYTES + 1);
    if (!bytes || bytes->size() > MAX_GRAPHIC_BYTES || util::sha256_hex(*bytes) != sha256) return std::nullopt;
    return std::move(bytes).value();
}

std::optional<std::string> placement_blocked(const std::filesystem::path& root, std::string_view rel) {
    auto target = util::contained_join(root, rel);
    if (!target) return target.error();
    std::filesystem::path folder = root;
    std::size_t start = 0;
    // For "a/b/c.svg" this checks root/a, then root/a/b; the file name itself is not looked at
    // here.
    for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
        folder /= std::string(rel.substr(start, slash - start));
        start = slash + 1;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) break;  // missing: made when the file is placed
        if (!S_ISDIR(st.st_mode)) return fmt::format("\"{}\" is not a folder.", rel.substr(0, slash));
    }
    return std::nullopt;
}

util::Result<Placed> place_new_file(const std::filesystem::path& target, std::string_view bytes) {
    util::WriteOptions options;
    // Hidden, so the scan and the watcher pass over it.
    options.temporary = deferred::temporary_name_for(target.filename().native());
    options.commit = util::Commit::CreateOnly;
    options.before_rename = [&] {
        watcher::note_own_write(target);
        return 0;
    };
    auto written = util::write_file(target, bytes, std::move(options));
    if (written) return Placed::Done;
    // Only the rename step's EEXIST means the target is taken; the same error from an earlier step
    // is a failure.
    if (written.error().step == util::WriteStep::Rename && written.error().error == EEXIST) return Placed::Exists;
    return util::err(written.error().text());
}

}  // namespace graphics::detail
