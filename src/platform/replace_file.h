#pragma once
// Replacing a file (the program file, for an update) so that it is either wholly the old file or
// wholly the new one: the new bytes go to a temporary file in the same folder, are flushed, get
// the old file's mode and are renamed over the old name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/files.h"
#include "util/result.h"

namespace platform {

class ReplacementFile {
public:
    // A new, empty temporary file beside `target` (which must exist: its mode is copied).
    // Error: "Could not write the update beside {target}: {reason}" and the like.
    static util::Result<ReplacementFile> create(const std::filesystem::path& target);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~ReplacementFile();

    util::Status<std::string> write(std::string_view bytes);
    // Bytes written so far.
    std::uint64_t size() const { return size_; }
    // The descriptor of the temporary file, open for reading and writing.
    int fd() const { return writer_ ? writer_->fd() : -1; }
    const std::filesystem::path& temporary_path() const { return temp_; }

    // Gives the file the target's mode (as create found it), flushes the bytes, renames the file
    // over the target and flushes the folder. A failed flush fails the whole step and leaves the
    // target untouched, unless the file system cannot flush at all (util::flush_unsupported).
    util::Status<std::string> commit();
    // Removes the temporary file now.
    void discard();

    // Removes the temporary files that replacements of `target` left beside it when the process
    // ended before commit or discard (a quit, a crash, a power cut): regular files named by
    // create's own pattern and last written more than `age` ago, so a replacement still being
    // written is left alone. Returns the files removed.
    static std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& target,
                                                               std::chrono::seconds age);

private:
    ReplacementFile(std::filesystem::path target, std::filesystem::path temp, util::FileWriter writer);
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::optional<util::FileWriter> writer_;
    std::uint64_t size_ = 0;
};

}  // namespace platform
