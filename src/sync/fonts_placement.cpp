// Placing a font of the online catalog in the user font folder.
#include "sync/fonts.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/folders.h"
#include "sync/deferred.h"
#include "sync/fonts_walk.h"
#include "sync/watcher.h"
#include "util/hashing.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace fonts {
namespace {

constexpr std::string_view FALLBACK_NAME = "font.ttf";
// An extension longer than this is cut like the rest of the name.
constexpr std::size_t MAX_KEPT_EXTENSION = 16;

bool safe_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// The last usable component of a "/"-separated name; "" when there is none, or when it is "..".
std::string_view last_component(std::string_view name) {
    while (!name.empty()) {
        std::size_t slash = name.rfind('/');
        std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
        // A trailing "/" or a "." names the folder before it, as a path's file name does.
        if (last.empty() || last == ".") {
            if (slash == std::string_view::npos) return {};
            name = name.substr(0, slash);
            continue;
        }
        // ".." would name the parent of the folder it is joined to.
        if (last == "..") return {};
        return last;
    }
    return {};
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool something_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// SHA-256 of the file, streamed; the read failure's text as the error.
util::Result<std::string> file_hash(const fs::path& p) {
    auto digest = util::sha256_file(p, std::numeric_limits<std::uint64_t>::max());
    if (!digest) return util::err(std::move(digest).error());
    return std::move(digest->sha256);
}

struct Destination {
    fs::path path;
    bool identical = false;  // an identical file is already there
};

util::Result<Destination> pick_destination(const fs::path& folder, std::string_view file_name,
                                           std::string_view sha256) {
    // Names come from safe_file_name; anything else must still not leave the folder.
    if (!util::is_safe_component(file_name))
        return util::err(fmt::format("{} is not a safe file name.", util::utf8::lossy(file_name)));
    fs::path candidate = folder / std::string(file_name);
    if (!something_at(candidate)) return Destination{candidate, false};
    auto hash = file_hash(candidate);
    if (!hash) return util::err(std::move(hash).error());
    if (*hash == sha256) return Destination{candidate, true};

    fs::path name{std::string(file_name)};
    std::string stem = name.stem().native();
    std::string ext = name.extension().native();
    if (!ext.empty()) ext.erase(0, 1);
    if (stem.empty() || !util::utf8::valid(stem)) stem = "font";
    if (ext.empty() || !util::utf8::valid(ext)) ext = "ttf";
    return Destination{folder / fmt::format("{}.cdv-{}.{}", stem, sha256.substr(0, 8), ext), false};
}

}  // namespace

std::string safe_file_name(std::string_view name, std::string_view sha256) {
    std::string_view last = last_component(name);
    if (last.empty() || !util::utf8::valid(last)) last = FALLBACK_NAME;

    std::string out;
    out.reserve(last.size());
    for (std::size_t i = 0; i < last.size();) {
        auto lead = static_cast<unsigned char>(last[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;  // valid UTF-8 here
        out += (len == 1 && safe_char(last[i])) ? last[i] : '-';
        i += len;
    }
    if (out.empty()) out = fmt::format("font-{}.ttf", sha256.substr(0, 12));

    if (out.size() > MAX_SAFE_NAME_BYTES) {
        // Keep a short extension so the file stays a font of its format; the text is ASCII now, so
        // every byte is a code point boundary.
        std::size_t dot = out.rfind('.');
        std::string ext = (dot != std::string::npos && dot > 0 && out.size() - dot <= MAX_KEPT_EXTENSION + 1)
                              ? out.substr(dot)
                              : std::string();
        out = out.substr(0, MAX_SAFE_NAME_BYTES - ext.size()) + ext;
    }
    return out;
}

util::Result<fs::path> unique_destination(const fs::path& folder, std::string_view file_name,
                                          std::string_view sha256) {
    auto d = pick_destination(folder, file_name, sha256);
    if (!d) return util::err(std::move(d).error());
    return std::move(d->path);
}

std::set<std::string> system_font_file_names() { return system_font_file_names(platform::system_font_dirs()); }

std::set<std::string> system_font_file_names(const std::vector<fs::path>& dirs) {
    std::set<std::string> names;
    for (const auto& dir : dirs) {
        detail::walk(dir, [&](const fs::path&, std::string_view name, int, bool, const struct stat*) {
            names.insert(lower_text(util::utf8::lossy(name)));
        });
    }
    return names;
}

util::Result<InstallOutcome> install_remote_font_with(const api::RemoteFont& font, std::string_view bytes,
                                                      const InUseTest& in_use) {
    // The folder is resolved after the cheaper checks, as the install does them in this order.
    return install_remote_font_into(font, bytes, in_use, std::nullopt, platform::system_font_dirs());
}

util::Result<InstallOutcome> install_remote_font_into(const api::RemoteFont& font, std::string_view bytes,
                                                      const InUseTest& in_use,
                                                      const std::optional<fs::path>& user_folder,
                                                      const std::vector<fs::path>& system_dirs) {
    if (bytes.size() != font.size_bytes || hash_bytes(bytes) != font.sha256)
        return util::err(fmt::format("{} failed integrity verification.", font.file_name));

    std::string name = safe_file_name(font.file_name, font.sha256);

    // Linux keeps system fonts in sub-folders, so the whole tree counts.
    for (const auto& dir : system_dirs) {
        std::optional<fs::path> clash;
        detail::walk(dir, [&](const fs::path& parent, std::string_view entry, int, bool, const struct stat*) {
            if (!clash && ascii_equal_ignoring_case(util::utf8::lossy(entry), name)) clash = parent / entry;
        });
        if (clash) return util::err(fmt::format("{} conflicts with system font {}.", name, clash->string()));
    }

    fs::path folder;
    if (user_folder) {
        folder = *user_folder;
    } else {
        auto dir = platform::user_font_dir();
        if (!dir) return util::err(dir.error());
        folder = std::move(*dir);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return util::err(util::os_error_text(ec));

    auto destination = pick_destination(folder, name, font.sha256);
    if (!destination) return util::err(std::move(destination).error());
    const fs::path& target = destination->path;

    if (!something_at(target)) {
        auto written = deferred::write_atomically(target, bytes, in_use);
        if (!written) {
            const deferred::WriteError& e = written.error();
            if (e.is_locked() && e.staged) return InstallOutcome{DestinationInUse{*e.staged, e.message, target}};
            return util::err(e.message);
        }
    } else if (!destination->identical) {
        // Something already sits at the hash-suffixed name. Only a file with this very content may be
        // taken as the catalog font: anything else would later be removed as if the program wrote it.
        auto hash = file_hash(target);
        if (!hash) return util::err(std::move(hash).error());
        if (*hash != font.sha256)
            return util::err(fmt::format("Could not install {}: a different file is already at {}.", font.file_name,
                                         target.string()));
    }

    if (auto loaded = platform::platform_register_font(target); !loaded) {
        watcher::note_own_write(target);
        std::error_code ignored;
        fs::remove(target, ignored);
        return util::err(loaded.error());
    }
    return InstallOutcome{InstalledAt{target}};
}

}  // namespace fonts
