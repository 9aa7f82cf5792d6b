/*
 * Joins a relative path or a single name onto a root folder, and refuses it when its text could
 * lead elsewhere or when an existing component is a symbolic link. The two join functions check
 * the text first and then ask the disk with lstat, while is_inside compares normalised components
 * and reads nothing. Refusals come back as finished sentences in the Result.
 */
#include "util/paths.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace util {

bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::vector<std::string>> split_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t slash = relative.find('/', start);
        std::string_view part = relative.substr(start, slash == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : slash - start);
        // "a//b" and "a/" both produce an empty part, which is_safe_component refuses, so doubled
        // and trailing slashes need no test of their own.
        if (!is_safe_component(part)) return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

namespace {

bool is_symlink_no_follow(const fs::path& p) {
    struct stat st {};
    // lstat describes the link itself, not its target. A failing call, as for a path that does not
    // exist yet, counts as "not a link", so paths about to be created can be joined.
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Visible text of a path for messages: NUL bytes would cut the sentence short.
std::string shown(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\0') c = '?';
    return out;
}

}  // namespace

Result<fs::path, std::string> contained_join(const fs::path& root, std::string_view relative) {
    auto parts = split_relative(relative);
    if (!parts) return err(fmt::format("\"{}\" is not a safe relative path.", shown(relative)));
    fs::path out = root;
    for (const auto& part : *parts) {
        out /= part;
        // Tested after every step because lstat follows links in all but the last component: for
        // "a/b", a link at "a" would go unnoticed if only the full path were tested.
        if (is_symlink_no_follow(out))
            return err(fmt::format("\"{}\" passes through a symbolic link.", shown(relative)));
    }
    return out;
}

Result<fs::path, std::string> contained_child(const fs::path& root, std::string_view name) {
    if (!is_safe_component(name))
        return err(fmt::format("\"{}\" is not a safe file or folder name.", shown(name)));
    // An absolute right-hand side would replace root in operator/; the check above rules that out,
    // since name holds no "/".
    fs::path out = root / std::string(name);
    if (is_symlink_no_follow(out))
        return err(fmt::format("\"{}\" is a symbolic link.", shown(name)));
    return out;
}

namespace {

// The components of a lexically normalised path, without the empty last one a trailing "/" leaves.
std::vector<fs::path> normal_parts(const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& part : p.lexically_normal()) parts.push_back(part);
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

}  // namespace

bool is_inside(const fs::path& root, const fs::path& p) {
    auto r = normal_parts(root);
    auto q = normal_parts(p);
    // An empty root has no parts and would match every path, so it is refused here. "/r" has the
    // parts "/" and "r", so a path below it needs at least three.
    if (r.empty() || q.size() <= r.size()) return false;
    for (size_t i = 0; i < r.size(); ++i)
        if (r[i] != q[i]) return false;
    // A relative path that climbs out ("a/../../x" normalises to "../x") is never inside.
    for (size_t i = r.size(); i < q.size(); ++i)
        if (q[i] == "..") return false;
    return true;
}

}  // namespace util
