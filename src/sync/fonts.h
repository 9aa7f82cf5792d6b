#pragma once
// The font files of this computer: listing and inspecting the user font folder (with a process-wide
// cache keyed by size and modification time), the names inside a font file, the content identity
// (SHA-256), the window's rows for installed fonts, and placing a catalog font in the user font
// folder.
//
// Font files are never read into memory whole and never mapped: the hash is taken while streaming
// and the parser reads only the tables it asks for.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "account/api.h"
#include "platform/font_engine.h"
#include "store/config.h"
#include "util/result.h"
#include "util/time.h"
#include "util/utf8.h"

namespace fonts {

namespace fs = std::filesystem;

// ---- identity and formats -------------------------------------------------------------------

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string hash_bytes(std::string_view bytes);

// "ttf", "otf", "ttc" or "otc" from the path's extension, ASCII letters lower-cased; else none
// (also without an extension or with one that is not valid UTF-8).
std::optional<std::string> font_format(const fs::path& path);
// The same for a file name.
std::optional<std::string> font_format_of_name(std::string_view file_name);

// util::utf8::lower, for sorting and comparing names case-insensitively.
inline std::string lower_text(std::string_view text) { return util::utf8::lower(text); }

// ---- names inside a font file ---------------------------------------------------------------

// The names read from one face.
struct FaceInfo {
    std::optional<std::string> family;
    std::optional<std::string> style;
    std::optional<std::string> full_name;
    std::optional<std::string> postscript_name;
    bool operator==(const FaceInfo&) const = default;
};

// The first usable name of the first id that has one: records of platform Unicode (0), or Windows
// (3) with encoding 0 or 1, decoded as UTF-16BE; undecodable and blank records are passed over; a
// record in US English (language 1033) wins, else the first usable one. Trimmed.
std::optional<std::string> face_name(const std::vector<platform::SfntName>& records,
                                     std::initializer_list<std::uint16_t> name_ids);

// The faces of a font file or collection that open, in index order: family [16, 1], style [17, 2],
// full name [4], PostScript name [6]. A "ttcf" collection is tried for its declared count of faces
// (0 read as 1, at most 256).
std::vector<FaceInfo> read_faces(std::string_view bytes);
std::vector<FaceInfo> read_faces(const platform::FontSource& source);

// ---- local fonts ----------------------------------------------------------------------------

// One inspected font file, as the window lists it (snapshot key localFonts).
struct LocalFont {
    fs::path path;  // as found by the scan; not serialized
    std::string file_name;
    std::optional<std::string> family_name;
    std::optional<std::string> style_name;
    std::optional<std::string> full_name;
    std::optional<std::string> postscript_name;
    std::vector<std::string> family_names;
    std::uint64_t face_count = 0;
    std::string format;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    // Filled in by the window's snapshot; false after inspection.
    bool selected_for_sync = false;
    bool in_cdv = false;
    bool favorite = false;
    bool operator==(const LocalFont&) const = default;
};
// Keys in order: fileName, familyName, styleName, fullName, postscriptName, familyNames, faceCount,
// format, sizeBytes, sha256, selectedForSync, inCdv, favorite; absent names as null.
nlohmann::ordered_json to_json(const LocalFont& font);

// A modification time as the file system gives it.
struct ModifiedTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const ModifiedTime&) const = default;
};

// One inspected file as the cache keeps it: the size and time the caller reported, what the
// inspection found (the path in path_key form) and its sort key. Never changed once made, so scans
// share it without copying.
struct CachedFile {
    std::uint64_t size = 0;
    std::optional<ModifiedTime> modified;
    LocalFont font;
    std::string sort_key;  // lower-cased family name, else file name
};
using CachedFont = std::shared_ptr<const CachedFile>;

// Inspected fonts, reused while size and modification time are unchanged. Each scanned folder has
// a read-only snapshot (folder -> file name -> entry) that a scan reads without the lock and
// replaces whole only when it found a change; inspections outside a scan (the installed-font rows,
// a placed font) wait in a small map by path_key until the next scan of their folder takes them
// in. The lock is held for one lookup, insertion or replacement, never while a file is read. When
// an operation fails abnormally under the lock the cache counts as broken for the rest of the
// process: lookups miss and nothing is stored, while inspections go on uncached.
class FileCache {
public:
    struct Snapshot;  // one scan's entries; defined by the scan
    using Loose = std::vector<std::pair<std::string, CachedFont>>;

    // The entry for `key` whatever its size and time, or none.
    CachedFont find(std::string_view key);
    // Notes an inspection made outside a scan.
    void insert(std::string key, CachedFont entry);
    // The last snapshot of the folder `root` (a path_key), and the loose entries under it.
    std::shared_ptr<const Snapshot> snapshot(std::string_view root);
    Loose loose_under(std::string_view root);
    // Replaces the folder's snapshot and drops the loose entries it took in, unless replaced since.
    void publish(std::string_view root, std::shared_ptr<const Snapshot> next, const Loose& taken);

    // Test seams.
    void reset_for_tests();
    std::size_t size_for_tests();
    bool broken();
    void break_for_tests();

private:
    template <class F>
    void guarded(F&& f);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    template <class V>
    using TextMap = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
    std::mutex mutex_;
    bool broken_ = false;
    TextMap<std::shared_ptr<const Snapshot>> snapshots_;
    TextMap<CachedFont> loose_;
};

// The process-wide cache; never destroyed.
inline FileCache& FILE_CACHE = *new FileCache;

// Inspects the font at `path`, or returns the cached result when size and time match. size and
// modified are the caller's reading of the file's metadata. Errors: "Could not read {}: {}",
// "Font filename is not valid UTF-8.", "Unsupported font format.", "Could not parse {} as a font: {}".
util::Result<LocalFont> inspect_font_cached(const fs::path& path, std::uint64_t size,
                                            const std::optional<ModifiedTime>& modified);

// Notes a font this program has just written at `path` (its bytes, their hash, the file's
// modification time after the write), so the next scan takes it from the cache, as if it had
// inspected the file, instead of reading it back.
void remember_written_font(const fs::path& path, std::string_view bytes, std::string_view sha256,
                           const ModifiedTime& modified);

// A scan's fonts in order: read-only records shared with the cache, so a rescan copies none.
class ScannedFonts {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = LocalFont;
        using difference_type = std::ptrdiff_t;
        using pointer = const LocalFont*;
        using reference = const LocalFont&;
        iterator() = default;
        explicit iterator(std::vector<CachedFont>::const_iterator at) : at_(at) {}
        reference operator*() const { return (*at_)->font; }
        pointer operator->() const { return &(*at_)->font; }
        iterator& operator++() { return ++at_, *this; }
        iterator operator++(int) { return iterator(at_++); }
        iterator& operator--() { return --at_, *this; }
        iterator& operator+=(difference_type n) { return at_ += n, *this; }
        iterator operator+(difference_type n) const { return iterator(at_ + n); }
        difference_type operator-(const iterator& o) const { return at_ - o.at_; }
        reference operator[](difference_type n) const { return at_[n]->font; }
        auto operator<=>(const iterator&) const = default;

    private:
        std::vector<CachedFont>::const_iterator at_;
    };

    ScannedFonts() = default;
    explicit ScannedFonts(std::vector<CachedFont> fonts) : fonts_(std::move(fonts)) {}
    std::size_t size() const { return fonts_.size(); }
    bool empty() const { return fonts_.empty(); }
    const LocalFont& operator[](std::size_t i) const { return fonts_[i]->font; }
    const LocalFont& front() const { return fonts_.front()->font; }
    iterator begin() const { return iterator(fonts_.begin()); }
    iterator end() const { return iterator(fonts_.end()); }
    // Copies a caller can change.
    std::vector<LocalFont> copies() const { return {begin(), end()}; }

private:
    std::vector<CachedFont> fonts_;
};

// The font files of the user font folder, inspected, sorted by lower-cased family name (else file
// name) and without neighbouring duplicates of the same content. Symbolic links to folders are not
// followed; unreadable entries and files that do not inspect are left out. With include_managed
// false the files listed in managed-fonts.json are left out. A missing folder gives an empty list.
util::Result<ScannedFonts> scan_fonts(bool include_managed);
// The same for a given folder (the user font folder's resolution is the caller's).
util::Result<ScannedFonts> scan_fonts_in(const fs::path& folder, bool include_managed);

// ---- installed fonts for the window ---------------------------------------------------------

struct ManagedFontView {
    std::string font_id;
    std::string sha256;
    std::string file_name;
    std::optional<std::string> family_name;
    std::optional<std::string> style_name;
    std::vector<std::string> family_names;
    std::uint64_t size_bytes = 0;
    util::TimePoint installed_at{};
    bool missing = false;
    bool in_catalog = false;
    bool operator==(const ManagedFontView&) const = default;
};
// Keys in order: fontId, sha256, fileName, familyName, styleName, familyNames, sizeBytes,
// installedAt, missing, inCatalog.
nlohmann::ordered_json to_json(const ManagedFontView& view);

// One row per manifest entry, sorted by lower-cased family name (else file name). Names come from
// inspecting the file; size and time from the manifest. A file that is gone or does not inspect is
// missing.
std::vector<ManagedFontView> managed_font_views(const std::vector<config::ManagedFont>& installed,
                                                const std::set<std::string>& catalog_hashes);

// ---- placing a catalog font -----------------------------------------------------------------

// Longest file name this module derives, so that the hash-suffixed form (".cdv-" + 8 hex + "." and
// "ttf" for a name without an extension: at most 17 more bytes) and the writer's hidden temporary
// name of it ("." + name + ".cdv-" + 8 hex + ".tmp": 18 more) still fit in 255 bytes.
inline constexpr std::size_t MAX_SAFE_NAME_BYTES = 255 - 18 - 17;

// The file name under which a catalog font is stored: the last component of `name` ("font.ttf"
// when there is none, it is "." or "..", or it is not UTF-8), every character but ASCII letters,
// digits, ".", "-" and "_" turned into "-", cut to MAX_SAFE_NAME_BYTES keeping the extension.
std::string safe_file_name(std::string_view name, std::string_view sha256);

// The name a catalog font is placed under: safe_file_name, and when that has no extension the scan
// lists, ".ttf", ".otf" or ".ttc" added as the bytes' header calls for, so the scan finds the file
// and the next sync does not download it again.
std::string placed_file_name(std::string_view name, std::string_view sha256, std::string_view bytes);

// The lower-cased names of every entry in the system font folders, walked recursively (links to
// folders not followed).
std::set<std::string> system_font_file_names();
std::set<std::string> system_font_file_names(const std::vector<fs::path>& dirs);

// While one lives, the placements on its thread share what a sync run needs only once: the names
// in the system font folders, read at first use, and `record`, called with the destination of each
// placement before the file is put there (or before an identical file already there is taken as
// placed). A failed record ends that placement with its text, nothing written. One per thread.
class PlacementRun {
public:
    using Record = std::function<util::Status<>(const api::RemoteFont& font, const fs::path& destination)>;
    explicit PlacementRun(Record record = {});
    ~PlacementRun();
    PlacementRun(const PlacementRun&) = delete;
    PlacementRun& operator=(const PlacementRun&) = delete;

    // The system font names of one walk: lower-cased for the plan, and ASCII lower-cased with the
    // first entry of that name for the install's conflict check.
    struct SystemNames {
        std::vector<fs::path> dirs;
        std::set<std::string> lowered;
        std::unordered_map<std::string, fs::path> first_by_ascii;
    };
    // The names of `dirs`: this run's, read once, or a fresh walk when no run lives on this thread.
    static const SystemNames& system_names(const std::vector<fs::path>& dirs, std::optional<SystemNames>& fresh);
    // Calls the current run's record, if any.
    static util::Status<> record(const api::RemoteFont& font, const fs::path& destination);
    // The current run's record, if any (to be called on another thread).
    static Record current_record();

private:
    Record record_;
    std::optional<SystemNames> names_;
    PlacementRun* outer_;
};

// What the file at `path` holds against what the program recorded of it.
enum class Holding {
    Recorded,  // a regular file of the recorded size and SHA-256
    Other,     // something else: another file, a link, a folder
    Missing,
};
// Read without following a link, at most `size` bytes. Error: the read failure's text.
util::Result<Holding> holding_at(const fs::path& path, std::string_view sha256, std::uint64_t size);

// The font file is at `path` and loads.
struct InstalledAt {
    fs::path path;
    bool operator==(const InstalledAt&) const = default;
};
// The destination is in use: the bytes wait in `staged` beside it.
struct DestinationInUse {
    fs::path staged;
    std::string message;
    fs::path destination;  // where the staged file is to go
    bool operator==(const DestinationInUse&) const = default;
};
using InstallOutcome = std::variant<InstalledAt, DestinationInUse>;

// Whether downloaded bytes are the catalog font's: its size and SHA-256.
bool intact(const api::RemoteFont& font, std::string_view bytes);

// Checks the download against the catalog record (unless `verified`: found intact where it
// arrived), refuses a name that a system font folder holds (any ASCII case), picks the destination,
// and writes it create-only (a hidden temporary file, flushed, renamed only while nothing is at the
// destination, and only once the font is known to load and is recorded). A different file at the
// hash-suffixed destination, or one that appeared there meanwhile, fails the font and nothing is
// written.
// A rename refused as for a file in use keeps the staged file for a pending write.
// A PlacementRun on this thread gives the system names and the record. (Errors: "{fileName} failed
// integrity verification.", "{name} conflicts with system font {path}.", and the texts of the steps.)
util::Result<InstallOutcome> install_remote_font_with(const api::RemoteFont& font, std::string_view bytes,
                                                      bool verified = false);
// The same with the system font folders given, and the user font folder when `user_folder` is set
// (else platform::user_font_dir).
util::Result<InstallOutcome> install_remote_font_into(const api::RemoteFont& font, std::string_view bytes,
                                                      const std::optional<fs::path>& user_folder,
                                                      const std::vector<fs::path>& system_dirs,
                                                      bool verified = false);

// ---- paths ----------------------------------------------------------------------------------

// The path lexically normalised ("." and "x/.." resolved, repeated separators collapsed) without a
// trailing separator: two paths that name the same file lexically give the same key. Never
// resolves links.
std::string path_key(const fs::path& path);
// The same without a copy when the path is already in that form: a view of path.native(), else of
// `storage`, which then holds the key.
std::string_view path_key_view(const fs::path& path, std::string& storage);

}  // namespace fonts
