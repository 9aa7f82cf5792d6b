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
#include "util/files.h"
#include "util/time.h"
#include "util/walk.h"

namespace graphics {

namespace {

// The names in an open folder; the descriptor stays open.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    // The stream gets a duplicate, so closing it leaves `dir` open for the unlinkat, openat and
    // fstatat calls made with these names.
    util::DirStream d(util::Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)));
    if (!d) return names;
    while (dirent* e = d.next()) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Deletes `name` in the folder `dir`, a folder with everything in it; links are removed themselves.
void remove_tree_at(int dir, const std::string& name) {
    // Unlinking without AT_REMOVEDIR removes files and links in one call; on Linux a folder
    // answers EISDIR, and only then does the descent begin.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR) return;
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the unlink
    // attempt, so the recursion cannot leave the tree.
    util::Fd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) return;
    for (const std::string& child : names_in(inner.get())) remove_tree_at(inner.get(), child);
    inner.reset();
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void prune_older_entries(const std::filesystem::path& holding, std::chrono::system_clock::time_point limit,
                         HeldFolders folders, std::string_view log_module) {
    const util::Fd dir(::open(holding.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ELOOP || errno == ENOTDIR)
            logging::warn(log_module, fmt::format("{} is not a folder (it may be a link); nothing in it was deleted.",
                                                  holding.string()));
        return;
    }
    // Both times are compared as nanoseconds since the epoch; an entry exactly at the limit stays.
    const auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit.time_since_epoch()).count();
    for (const std::string& name : names_in(dir.get())) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW gives the link's own time and type, so a link to a folder is
        // unlinked below and not descended into.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto mtime_ns = util::nanoseconds_of(st.st_mtim);
        if (mtime_ns >= limit_ns) continue;
        // A folder is judged by its own modification time, not by the times of what it contains.
        if (!S_ISDIR(st.st_mode))
            ::unlinkat(dir.get(), name.c_str(), 0);
        else if (folders == HeldFolders::Deleted)
            remove_tree_at(dir.get(), name);
    }
}

}  // namespace graphics
