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

std::optional<std::string> parent_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(rel.substr(0, slash));
}

std::string_view file_name_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

util::Result<std::string> read_up_to(int fd, std::uint64_t limit) {
    std::string bytes;
    char buf[65536];
    while (bytes.size() < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - bytes.size()));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::err(util::last_os_error_text());
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> read_if_unchanged(const std::filesystem::path& path, std::string_view sha256) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = read_up_to(f.fd, MAX_GRAPHIC_BYTES + 1);
    if (!bytes || bytes->size() > MAX_GRAPHIC_BYTES || util::sha256_hex(*bytes) != sha256) return std::nullopt;
    return std::move(bytes).value();
}

std::optional<std::string> placement_blocked(const std::filesystem::path& root, std::string_view rel) {
    auto target = util::contained_join(root, rel);
    if (!target) return target.error();
    std::filesystem::path folder = root;
    std::size_t start = 0;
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
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return util::err(util::os_error_text(ec));
    // Hidden, so the scan and the watcher pass over it.
    std::filesystem::path tmp = deferred::temporary_path_for(target);
    {
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (f.fd < 0) return util::err(util::last_os_error_text());
        if (!util::write_all(f.fd, bytes) || ::fsync(f.fd) != 0) {
            std::string e = util::last_os_error_text();
            ::unlink(tmp.c_str());
            return util::err(e);
        }
    }
    watcher::note_own_write(target);
    if (util::rename_noreplace(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        if (e == EEXIST) return Placed::Exists;
        return util::err(util::os_error_text(e));
    }
    return Placed::Done;
}

}  // namespace graphics::detail
