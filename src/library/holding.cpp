// Pruning a holding folder through descriptors, so that nothing outside it is ever deleted.
#include "library/holding.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/logging.h"
#include "util/time.h"

namespace graphics {

namespace {

// The names in an open folder; the descriptor stays open.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// Deletes `name` in the folder `dir`, a folder with everything in it; links are removed themselves.
void remove_tree_at(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR) return;
    const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return;
    for (const std::string& child : names_in(inner)) remove_tree_at(inner, child);
    ::close(inner);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void prune_older_entries(const std::filesystem::path& holding, std::chrono::system_clock::time_point limit,
                         HeldFolders folders, std::string_view log_module) {
    const int dir = ::open(holding.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            logging::warn(log_module, fmt::format("{} is not a folder (it may be a link); nothing in it was deleted.",
                                                  holding.string()));
        return;
    }
    const auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit.time_since_epoch()).count();
    for (const std::string& name : names_in(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto mtime_ns = util::nanoseconds_of(st.st_mtim);
        if (mtime_ns >= limit_ns) continue;
        if (!S_ISDIR(st.st_mode))
            ::unlinkat(dir, name.c_str(), 0);
        else if (folders == HeldFolders::Deleted)
            remove_tree_at(dir, name);
    }
    ::close(dir);
}

}  // namespace graphics
