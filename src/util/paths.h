#pragma once
// Path containment: every server-provided name and every stored relative path passes through here
// before it touches the disk. A relative path is "/"-separated components, none empty, ".", ".."
// or holding a NUL; it never starts with "/" and is never followed through a symbolic link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

// True for a name that can stand as one path component: non-empty, not "." or "..", no "/" and
// no NUL byte.
bool is_safe_component(std::string_view name);

// The components of a relative path, or nothing when any component is unsafe (see above), the
// path is absolute or empty, or it holds an empty component ("a//b", a trailing "/").
std::optional<std::vector<std::string>> split_relative(std::string_view relative);

// root / relative, refused (with a sentence naming the path) when the relative path is unsafe or
// when any component that exists on disk below root is a symbolic link (checked with lstat, so a
// link is never followed out of the folder). Components that do not exist yet are fine. The root
// itself may be a link; it is the user's choice of folder.
Result<std::filesystem::path, std::string> contained_join(const std::filesystem::path& root,
                                                          std::string_view relative);

// root / name for exactly one safe component (see is_safe_component), refused when the name is
// unsafe or names an existing symbolic link.
Result<std::filesystem::path, std::string> contained_child(const std::filesystem::path& root,
                                                           std::string_view name);

// True when p lies strictly below root, comparing lexically normalised path components (never
// string prefixes: "/home/u/Cindral2/x.svg" is not inside "/home/u/Cindral"). root itself is not
// inside root. Nothing on disk is read.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace util
