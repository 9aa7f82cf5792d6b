/*
 * Builds, reads and stores the desktop entry that starts the program at login. Text passes through
 * two layers: each argument is quoted, then the joined line is escaped as a string value, and
 * reading undoes them in the reverse order. The entry parser keeps values as written, still
 * escaped, so an Exec value goes to parse_exec_value before its arguments are used. Writing is
 * skipped when the file already holds the wanted text, and the enabled check works from the file
 * alone, so nothing is cached between calls.
 */
#include "platform/desktop_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/home.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/product.h"
#include "util/uuid.h"

namespace platform::desktop_entry {

namespace {

// Characters that force an argument into quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#`()";
// Characters escaped with a backslash inside quotes.
constexpr std::string_view ESCAPED_IN_QUOTES = "\"`$\\";

// An empty argument becomes "" because it would otherwise vanish between two spaces. A percent
// sign is doubled whether quoted or not, since a single one starts a field code: 50% is written
// 50%%.
std::string quote_argument(std::string_view arg) {
    std::string out;
    const bool quoted = arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos;
    if (quoted) out.push_back('"');
    for (char c : arg) {
        if (quoted && ESCAPED_IN_QUOTES.find(c) != std::string_view::npos) out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    if (quoted) out.push_back('"');
    return out;
}

// The escapes of a string value.
std::string escape_string(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Undoes escape_string and also takes \s for a space, which escape_string never writes. An unknown
// escape or a backslash at the very end fails the whole value.
util::Result<std::string> unescape_string(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) return util::err("The Exec value ends with a lone backslash.");
        switch (text[i]) {
            case 's': out.push_back(' '); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            default: return util::err(fmt::format("The Exec value holds the invalid escape \\{}.", text[i]));
        }
    }
    return out;
}

// Dropping a carriage return at the end lets files with CRLF line ends parse like the others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole file, or nothing when it does not exist.
util::Result<std::optional<std::string>> read_text(const std::filesystem::path& file) {
    const util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return util::err(fmt::format("Could not read {}: {}", file.string(), util::last_os_error_text()));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::err(fmt::format("Could not read {}: {}", file.string(), util::last_os_error_text()));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 1024 * 1024) break;  // no entry of ours is this long
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace

std::string file_name() { return std::string(product::IDENTIFIER) + ".desktop"; }

// Quoting must come before escaping, so a backslash added by the quotes is itself doubled. The
// argument a$b becomes "a\$b" after quoting and "a\\$b" in the file. An empty list gives an empty
// text, which parse_exec_value refuses.
std::string exec_value(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        if (!line.empty()) line.push_back(' ');
        line += quote_argument(a);
    }
    return escape_string(line);
}

util::Result<std::vector<std::string>> parse_exec_value(std::string_view value) {
    auto unescaped = unescape_string(value);
    if (!unescaped) return util::err(unescaped.error());
    // "%%" stands for "%"; field codes are kept for the caller to see.
    std::string line;
    for (std::size_t i = 0; i < unescaped->size(); ++i) {
        line.push_back((*unescaped)[i]);
        if ((*unescaped)[i] == '%' && i + 1 < unescaped->size() && (*unescaped)[i + 1] == '%') ++i;
    }

    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // Only a started argument is stored, so a run of several spaces yields no empty ones.
            // The clear that follows also puts the moved-from string back into a known state.
            if (in_arg) args.push_back(std::move(current));
            current.clear();
            in_arg = false;
            continue;
        }
        // Set before the quote is looked at, so that "" counts as an argument although it adds no
        // characters.
        in_arg = true;
        if (c == '"') {
            // The closing quote does not end the argument, only a blank outside quotes does: a"b
            // c"d reads as the single argument ab cd.
            for (++i;; ++i) {
                if (i >= line.size()) return util::err("The Exec value has an unterminated quote.");
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    // Inside quotes a backslash may stand only before a double quote, a backtick,
                    // a dollar sign or another backslash, the same set quote_argument escapes.
                    if (i + 1 >= line.size() || ESCAPED_IN_QUOTES.find(line[i + 1]) == std::string_view::npos)
                        return util::err("The Exec value has a backslash that escapes nothing.");
                    ++i;
                }
                current.push_back(line[i]);
            }
            continue;
        }
        if (RESERVED.find(c) != std::string_view::npos)
            return util::err(fmt::format("The Exec value has the reserved character {} outside quotes.", c));
        current.push_back(c);
    }
    if (in_arg) args.push_back(std::move(current));
    if (args.empty()) return util::err("The Exec value is empty.");
    return args;
}

std::optional<std::string> Entry::get(std::string_view key) const {
    for (const auto& [k, v] : keys)
        if (k == key) return v;
    return std::nullopt;
}

// Keys outside the [Desktop Entry] group are ignored, as are lines without an equals sign. A group
// with no keys still gives a valid, empty entry; a text without the group is an error.
util::Result<Entry> parse(std::string_view text) {
    Entry entry;
    bool found = false, in_group = false;
    std::size_t start = 0;
    // The bound includes the size so that a last line without a newline is read; start then moves
    // to size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = line == "[Desktop Entry]";
            found = found || in_group;
            continue;
        }
        if (!in_group) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trim(line.substr(0, eq)));
        // The first value of a repeated key wins.
        if (entry.get(key)) continue;
        entry.keys.emplace_back(std::move(key), std::string(trim(line.substr(eq + 1))));
    }
    if (!found) return util::err("The file has no [Desktop Entry] group.");
    return entry;
}

std::string autostart_text(const std::filesystem::path& program) {
    // The name still needs escaping here, while exec_value returns its text already escaped; a
    // second pass would double its backslashes.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        escape_string(product::NAME), exec_value({program.string(), "--hidden"}));
}

util::Result<std::filesystem::path> autostart_path() {
    auto config = xdg_config_home();
    if (!config) return util::err(config.error());
    return *config / "autostart" / file_name();
}

// A file that cannot be read counts as changed, so the write is still tried and its own error is
// the one reported.
util::Status<std::string> write_if_changed(const std::filesystem::path& file, std::string_view text) {
    auto failed = [&](const std::string& cause) {
        return util::err(fmt::format("Could not write {}: {}", file.string(), cause));
    };
    auto old = read_text(file);
    if (old && *old && **old == text) return {};

    util::WriteOptions options;
    // For a.desktop the name is like .a.desktop.1b2c3d4e: hidden, different for each write, and
    // without the .desktop ending that marks an entry.
    options.temporary = "." + file.filename().string() + "." + util::new_uuid_v4().substr(0, 8);
    options.mode = 0600;
    if (auto written = util::write_file(file, text, std::move(options)); !written) return failed(written.error().text());
    return {};
}

util::Status<std::string> remove(const std::filesystem::path& file) {
    // A file already gone is a success, so removing twice does no harm.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return util::err(fmt::format("Could not remove {}: {}", file.string(), util::last_os_error_text()));
}

// Only a failed read is an error; a missing file, one that does not parse or one without Exec is
// simply not enabled.
util::Result<bool> autostart_enabled(const std::filesystem::path& file) {
    auto text = read_text(file);
    if (!text) return util::err(text.error());
    if (!*text) return false;
    auto entry = parse(**text);
    if (!entry || !entry->get("Exec")) return false;
    // Hidden=true means the entry is to be treated as deleted. An absent key equals neither text
    // compared here, so an entry with neither key counts as enabled.
    if (entry->get("Hidden") == "true") return false;
    if (entry->get("X-GNOME-Autostart-enabled") == "false") return false;
    return true;
}

}  // namespace platform::desktop_entry
