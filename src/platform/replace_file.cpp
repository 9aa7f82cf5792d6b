/*
 * Carries a replacement from create through any number of writes to commit, all on a
 * util::FileWriter that owns the temporary file. The replacement is open while writer_ is set; a
 * successful commit, a discard or moving the object away empties it, after which fd() gives -1 and
 * write and commit refuse. remove_leftovers needs no object and finds old files by the name
 * pattern that create uses, so the two must change together.
 */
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
#include "util/uuid.h"

namespace platform {

namespace {
// ".{name}.update-" and six letters or digits (random hexadecimal ones).
std::string temp_name_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }
constexpr std::size_t TEMP_SUFFIX = 6;

bool is_temp_name(const std::string& name, const std::string& prefix) {
    // The exact length rules out longer names with the same prefix: for a target "app" the prefix
    // ".app.update-" has 12 characters, so only names of 18 can match.
    if (name.size() != prefix.size() + TEMP_SUFFIX || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
}  // namespace

util::Result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return util::err(fmt::format("Could not read {}: {}", target.string(), util::last_os_error_text()));
    util::WriteOptions options;
    options.temporary = temp_name_prefix(target) + util::new_uuid_v4().substr(0, TEMP_SUFFIX);
    options.mode = st.st_mode & 07777;  // set at the commit: until then the file is 0600
    // Built before options is moved into the writer, which may leave the name in it unspecified.
    std::filesystem::path temp = target.parent_path() / options.temporary;
    auto writer = util::FileWriter::create(target, std::move(options));
    if (!writer)
        return util::err(fmt::format("Could not write a file in {}: {}", target.parent_path().string(),
                                     writer.error().text()));
    return ReplacementFile(target, std::move(temp), std::move(writer).value());
}

ReplacementFile::ReplacementFile(std::filesystem::path target, std::filesystem::path temp, util::FileWriter writer)
    : target_(std::move(target)), temp_(std::move(temp)), writer_(std::move(writer)) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), writer_(std::move(other.writer_)),
      size_(other.size_) {
    // A moved-from optional still holds a value, so without this reset other.fd() would ask a
    // moved-from writer instead of giving -1.
    other.writer_.reset();
    other.temp_.clear();
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
    writer_.reset();  // an uncommitted writer removes its temporary file
    temp_.clear();
}

std::vector<std::filesystem::path> ReplacementFile::remove_leftovers(const std::filesystem::path& target,
                                                                    std::chrono::seconds age) {
    std::vector<std::filesystem::path> removed;
    const std::string prefix = temp_name_prefix(target);
    // Files last written at or after this moment are kept: with the clock at 10000 and an age of
    // 3600 it is 6400, so a file from 6400 stays and one from 6399 goes.
    const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
    std::error_code ec;
    // An error while opening or listing the folder ends the loop quietly; the files removed until
    // then are still returned.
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
    if (fd() < 0) return util::err(std::string("The temporary file is closed."));
    if (auto wrote = writer_->write(bytes); !wrote)
        return util::err(fmt::format("Could not write {}: {}", temp_.string(), wrote.error().text()));
    size_ += bytes.size();
    return {};
}

util::Status<std::string> ReplacementFile::commit() {
    if (fd() < 0) return util::err(std::string("The temporary file is closed."));
    auto committed = writer_->commit();
    // On failure writer_ stays set and is let go by discard or the destructor. Only a failed
    // rename names the target in its message; the other steps name the temporary file.
    if (!committed) {
        const util::WriteError& e = committed.error();
        if (e.step == util::WriteStep::Rename)
            return util::err(fmt::format("Could not replace {}: {}", target_.string(), e.text()));
        const char* what = e.step == util::WriteStep::Flush ? "Could not flush"
                           : e.step == util::WriteStep::Mode ? "Could not set the mode of"
                                                              : "Could not close";
        return util::err(fmt::format("{} {}: {}", what, temp_.string(), e.text()));
    }
    writer_.reset();
    temp_.clear();
    // Comes after the rename because the rename changes the folder, and flushing the folder is
    // what lets the new name outlast a power cut.
    util::flush_folder(target_.parent_path());
    return {};
}

}  // namespace platform
