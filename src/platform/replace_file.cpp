#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.h"

namespace platform {

namespace {
// ".{name}.update-" and six letters or digits, chosen by mkostemp.
std::string temp_name_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }
constexpr std::size_t TEMP_SUFFIX = 6;

std::string temp_name_pattern(const std::filesystem::path& target) {
    return (target.parent_path() / (temp_name_prefix(target) + std::string(TEMP_SUFFIX, 'X'))).string();
}

bool is_temp_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + TEMP_SUFFIX || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool flush_folder(const std::filesystem::path& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}
}  // namespace

util::Result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return util::err(fmt::format("Could not read {}: {}", target.string(), util::last_os_error_text()));
    std::string pattern = temp_name_pattern(target);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp: O_EXCL with a fresh name, mode 0600 until commit.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return util::err(fmt::format("Could not write a file in {}: {}", target.parent_path().string(),
                                     util::last_os_error_text()));
    return ReplacementFile(target, std::filesystem::path(name.data()), fd);
}

ReplacementFile::ReplacementFile(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_), size_(other.size_) {
    other.fd_ = -1;
    other.temp_.clear();
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

std::vector<std::filesystem::path> ReplacementFile::remove_leftovers(const std::filesystem::path& target,
                                                                    std::chrono::seconds age) {
    std::vector<std::filesystem::path> removed;
    const std::string prefix = temp_name_prefix(target);
    const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!is_temp_name(path.filename().string(), prefix)) continue;
        // lstat: a link or folder of that name is not one of ours.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= before) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

util::Status<std::string> ReplacementFile::write(std::string_view bytes) {
    if (fd_ < 0) return util::err(std::string("The temporary file is closed."));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::err(fmt::format("Could not write {}: {}", temp_.string(), util::last_os_error_text()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

util::Status<std::string> ReplacementFile::commit() {
    if (fd_ < 0) return util::err(std::string("The temporary file is closed."));
    auto fail = [&](std::string_view what) {
        std::string text = fmt::format("{} {}: {}", what, temp_.string(), util::last_os_error_text());
        return util::err(std::move(text));
    };
    if (::fsync(fd_) != 0) return fail("Could not flush");
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0)
        return util::err(fmt::format("Could not read {}: {}", target_.string(), util::last_os_error_text()));
    if (::fchmod(fd_, st.st_mode & 07777) != 0) return fail("Could not set the mode of");
    if (::close(fd_) != 0) {
        fd_ = -1;
        return fail("Could not close");
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return util::err(fmt::format("Could not replace {}: {}", target_.string(), util::last_os_error_text()));
    temp_.clear();
    // The rename is done; a folder that cannot be flushed only weakens durability.
    flush_folder(target_.parent_path());
    return {};
}

}  // namespace platform
