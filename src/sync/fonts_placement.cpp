// Placing a font of the online catalog in the user font folder.
#include "sync/fonts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/folders.h"
#include "sync/deferred.h"
#include "sync/watcher.h"
#include "util/files.h"
#include "util/hashing.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/threads.h"
#include "util/utf8.h"
#include "util/walk.h"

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

// ".ttf", ".otf" or ".ttc" as the header of the bytes calls for; TrueType when it names neither.
std::string_view extension_for(std::string_view bytes) {
    if (bytes.substr(0, 4) == "OTTO") return ".otf";
    if (bytes.substr(0, 4) == "ttcf") return ".ttc";
    return ".ttf";
}

// The outcome of a create-only placement: placed, something was there first, or the destination
// is in use (the staged file kept for a pending write).
enum class Placed { Done, Exists, InUse };

struct Placement {
    Placed placed = Placed::Done;
    fs::path staged;                      // InUse only
    std::optional<ModifiedTime> modified;  // Done: the file's time once written, when known
};

// Writes the bytes to a hidden temporary file beside `target`, flushes it and renames it to
// `target` only while nothing is there and `ready` (the font's last checks and its record)
// answers success; else its failure, nothing left. Nothing is left behind unless the destination
// is in use.
util::Result<Placement> place_create_only(const fs::path& target, std::string_view bytes,
                                          const std::function<util::Status<>()>& ready) {
    const fs::path temp = deferred::temporary_path_for(target);
    util::WriteOptions options;
    options.temporary = temp.filename().native();
    options.commit = util::Commit::CreateOnly;
    std::optional<std::string> refused;
    options.before_rename = [&] {
        if (auto r = ready(); !r) {
            refused = r.error();
            return ECANCELED;
        }
        watcher::note_own_write(target);
        return deferred::create_only_rename_refused(temp, target);
    };
    options.keep_on = deferred::in_use_error;
    auto written = util::write_file(target, bytes, std::move(options));
    if (refused) return util::err(std::move(*refused));
    if (written) {
        std::optional<ModifiedTime> modified;
        if (written->modified) modified = ModifiedTime{written->modified->tv_sec, written->modified->tv_nsec};
        return Placement{Placed::Done, {}, modified};
    }
    const util::WriteError& e = written.error();
    if (e.step != util::WriteStep::Rename)
        return util::err(fmt::format("Could not write {}: {}", target.string(), e.text()));
    if (e.error == EEXIST) return Placement{Placed::Exists, {}, std::nullopt};
    if (e.kept) return Placement{Placed::InUse, temp, std::nullopt};
    return util::err(fmt::format("Could not replace {}: {}", target.string(), e.text()));
}

// Starts, on a thread of its own (in turn when the system refuses one), the check that the font
// loads and then, when it does, the run's record of its destination. The answer waits for both;
// called once, and dropped unasked it still waits.
std::function<util::Status<>()> check_and_record(const api::RemoteFont& font, const fs::path& target,
                                                 std::string_view bytes) {
    auto steps = [record = PlacementRun::current_record(), font, target, bytes]() -> util::Status<> {
        if (auto loaded = platform::platform_register_font(target, bytes); !loaded) return loaded;
        return record ? record(font, target) : util::Status<>();
    };
    auto started = std::make_shared<util::Background<util::Status<>>>(util::start_background_or_none(steps));
    if (started->valid()) return [started] { return started->get(); };
    auto done = steps();
    return [done] { return done; };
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

std::string placed_file_name(std::string_view name, std::string_view sha256, std::string_view bytes) {
    std::string safe = safe_file_name(name, sha256);
    if (!font_format_of_name(safe)) safe += extension_for(bytes);
    return safe;
}

// ---- the run's shared placement state

namespace {

thread_local PlacementRun* t_current_run = nullptr;

PlacementRun::SystemNames read_system_names(const std::vector<fs::path>& dirs) {
    PlacementRun::SystemNames names;
    names.dirs = dirs;
    for (const auto& dir : dirs) {
        util::walk(dir, dir, [&](const fs::path& parent, const util::WalkEntry& e) -> std::optional<fs::path> {
            std::string text = util::utf8::lossy(e.name);
            names.lowered.insert(lower_text(text));
            // The walk's order decides which entry a conflict names: the first one.
            names.first_by_ascii.try_emplace(util::utf8::ascii_lower(std::move(text)), parent / e.name);
            if (e.is_dir) return parent / e.name;
            return std::nullopt;
        });
    }
    return names;
}

}  // namespace

PlacementRun::PlacementRun(Record record) : record_(std::move(record)), outer_(t_current_run) { t_current_run = this; }

PlacementRun::~PlacementRun() { t_current_run = outer_; }

const PlacementRun::SystemNames& PlacementRun::system_names(const std::vector<fs::path>& dirs,
                                                            std::optional<SystemNames>& fresh) {
    PlacementRun* run = t_current_run;
    if (run == nullptr) return fresh.emplace(read_system_names(dirs));
    if (!run->names_ || run->names_->dirs != dirs) run->names_ = read_system_names(dirs);
    return *run->names_;
}

util::Status<> PlacementRun::record(const api::RemoteFont& font, const fs::path& destination) {
    PlacementRun* run = t_current_run;
    if (run == nullptr || !run->record_) return {};
    return run->record_(font, destination);
}

PlacementRun::Record PlacementRun::current_record() {
    PlacementRun* run = t_current_run;
    return run == nullptr ? Record() : run->record_;
}

std::set<std::string> system_font_file_names() { return system_font_file_names(platform::system_font_dirs()); }

std::set<std::string> system_font_file_names(const std::vector<fs::path>& dirs) {
    std::optional<PlacementRun::SystemNames> fresh;
    return PlacementRun::system_names(dirs, fresh).lowered;
}

util::Result<Holding> holding_at(const fs::path& path, std::string_view sha256, std::uint64_t size) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Holding::Missing;
        if (errno == ELOOP) return Holding::Other;  // a link: the program never places one
        return util::err(fmt::format("Could not read {}: {}", path.string(), util::last_os_error_text()));
    }
    util::Fd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return util::err(fmt::format("Could not read {}: {}", path.string(), util::last_os_error_text()));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return Holding::Other;
    // Capped at the recorded size: a file that grows while it is read is not the recorded one.
    auto digest = util::sha256_descriptor(fd, path, size);
    if (!digest) return util::err(std::move(digest).error());
    return digest->sha256 == sha256 ? Holding::Recorded : Holding::Other;
}

bool intact(const api::RemoteFont& font, std::string_view bytes) {
    return bytes.size() == font.size_bytes && hash_bytes(bytes) == font.sha256;
}

util::Result<InstallOutcome> install_remote_font_with(const api::RemoteFont& font, std::string_view bytes,
                                                      bool verified) {
    // The folder is resolved after the cheaper checks, as the install does them in this order.
    return install_remote_font_into(font, bytes, std::nullopt, platform::system_font_dirs(), verified);
}

util::Result<InstallOutcome> install_remote_font_into(const api::RemoteFont& font, std::string_view bytes,
                                                      const std::optional<fs::path>& user_folder,
                                                      const std::vector<fs::path>& system_dirs, bool verified) {
    if (!verified && !intact(font, bytes))
        return util::err(fmt::format("{} failed integrity verification.", font.file_name));

    std::string name = placed_file_name(font.file_name, font.sha256, bytes);

    // Linux keeps system fonts in sub-folders, so the whole tree counts. The name is ASCII.
    std::optional<PlacementRun::SystemNames> fresh;
    const auto& system = PlacementRun::system_names(system_dirs, fresh);
    if (auto clash = system.first_by_ascii.find(util::utf8::ascii_lower(name)); clash != system.first_by_ascii.end())
        return util::err(fmt::format("{} conflicts with system font {}.", name, clash->second.string()));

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

    // The font takes its name only once it is known to load and is recorded, so a placed font is
    // never left unrecorded; both happen while its bytes are written and flushed.
    bool taken = destination->identical;
    bool placed_here = false;
    std::optional<ModifiedTime> written;
    if (!taken && !something_at(target)) {
        auto placed = place_create_only(target, bytes, check_and_record(font, target, bytes));
        if (!placed) return util::err(std::move(placed).error());
        if (placed->placed == Placed::InUse)
            return InstallOutcome{DestinationInUse{placed->staged, deferred::locked_message(target), target}};
        taken = placed_here = placed->placed == Placed::Done;
        written = placed->modified;
    } else if (auto recorded = PlacementRun::record(font, target); !recorded) {
        return util::err(std::move(recorded).error());
    }
    if (!taken) {
        // Something already sits there: at the hash-suffixed name, or a file that appeared since the
        // name was picked. Only a file with this very content may be taken as the catalog font:
        // anything else would later be removed as if the program wrote it.
        auto hash = file_hash(target);
        if (!hash) return util::err(std::move(hash).error());
        if (*hash != font.sha256)
            return util::err(fmt::format("Could not install {}: a different file is already at {}.", font.file_name,
                                         target.string()));
    }

    // A file found in place is checked as placed ones are, from the bytes in memory.
    if (auto loaded = placed_here ? util::Status<>() : platform::platform_register_font(target, bytes); !loaded) {
        watcher::note_own_write(target);
        std::error_code ignored;
        fs::remove(target, ignored);
        return util::err(loaded.error());
    }
    // The finishing scan would otherwise read back and hash every font just placed.
    if (written) remember_written_font(target, bytes, font.sha256, *written);
    return InstallOutcome{InstalledAt{target}};
}

}  // namespace fonts
