/*
 * Parses KEY=value lines into a map and builds a display name from it. Lines that are blank,
 * comments or without "=" are skipped; the others are split at their first "=", and a key given
 * twice keeps its last value. The architecture is chosen by the preprocessor, so it describes the
 * build and not the running machine.
 */
#include "platform/os_release.h"

#include <fstream>
#include <map>

namespace platform {
namespace {

std::string_view strip(std::string_view s) {
    const char* ws = " \t\r";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A value in shell-like quoting: "..." (backslash escapes), '...' (literal) or bare.
std::string unquote(std::string_view v) {
    std::string out;
    // Holds the open quote mark, or 0 outside quotes. The other kind of mark is kept as text, so
    // "it's" in double quotes gives it's. A backslash at the very end has nothing to escape and is
    // kept too.
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
            out += v[++i];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> os_release_name(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string, std::less<>> fields;
    for (std::string raw; std::getline(in, raw);) {
        std::string_view line = strip(raw);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        fields[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
    }
    auto field = [&](std::string_view key) -> std::string {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    if (std::string pretty = field("PRETTY_NAME"); !pretty.empty()) return pretty;
    std::string name = field("NAME"), version = field("VERSION_ID");
    if (name.empty() && version.empty()) return std::nullopt;
    // At least one of the two is empty here, so plain joining leaves no stray blank; NAME=Foo with
    // VERSION_ID=12 goes on to give "Foo 12".
    if (name.empty() || version.empty()) return name + version;
    return name + " " + version;
}

std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

}  // namespace platform
