#pragma once
// The kinds of synced material and what each tells the generic machinery: its name, whether it is
// available, the folders the watcher watches, which changed paths matter, and (fonts only) how
// its local items are found, how the catalog is planned against them, how one planned change is
// carried out and how a write that waited for a file in use is finished.
//
// Every adapter is one immutable static, reached through one table of operations; nothing makes
// adapters at run time, and any thread may call them.
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/api.h"
#include "store/config.h"
#include "sync/deferred.h"
#include "util/result.h"

namespace adapters {

// One local item found by a scan.
struct LocalItem {
    std::string sha256;
    std::filesystem::path path;
    bool operator==(const LocalItem&) const = default;
};

struct Plan {
    std::vector<api::RemoteFont> install;       // catalog fonts to download and install
    std::vector<api::RemoteFont> present;       // catalog fonts that need nothing
    std::vector<config::ManagedFont> keep;      // installed fonts still in the catalog
    std::vector<config::ManagedFont> remove;    // installed fonts that left the catalog
};

// What apply is asked to do; borrows from its caller.
struct Install {
    const api::RemoteFont& font;
    std::string_view bytes;
    bool verified = false;  // found to be the catalog's bytes where they arrived
};
struct Remove {
    const config::ManagedFont& font;
};
using Action = std::variant<Install, Remove>;

// What apply did.
struct Installed {
    std::filesystem::path path;
};
struct Removed {
    bool deleted = false;  // false when the file was already gone
};
struct Deferred {
    deferred::PendingWrite write;  // to be queued by the caller: the target is in use
};
using Applied = std::variant<Installed, Removed, Deferred>;

class Adapter;

// The table of operations every adapter fills.
struct Operations {
    std::vector<std::filesystem::path> (*watch_paths)();
    bool (*is_relevant_path)(const std::filesystem::path& path);
    bool (*is_locked)(const std::filesystem::path& path);
    util::Result<std::vector<LocalItem>> (*scan)();
    Plan (*plan)(const std::set<std::string>& local_hashes, const std::vector<api::RemoteFont>& catalog,
                 const std::vector<config::ManagedFont>& installed);
    util::Result<Applied> (*apply)(const Adapter& self, const Action& action);
    util::Status<> (*complete_deferred)(const deferred::PendingWrite& write);
};

class Adapter {
public:
    constexpr Adapter(std::string_view kind, bool available, Operations operations)
        : kind_(kind), available_(available), ops_(operations) {}

    std::string_view kind() const { return kind_; }
    bool available() const { return available_; }
    // Folders to watch recursively; never fails (a problem gives an empty list).
    std::vector<std::filesystem::path> watch_paths() const { return ops_.watch_paths(); }
    bool is_relevant_path(const std::filesystem::path& path) const { return ops_.is_relevant_path(path); }
    bool is_locked(const std::filesystem::path& path) const { return ops_.is_locked(path); }
    util::Result<std::vector<LocalItem>> scan() const { return ops_.scan(); }
    Plan plan(const std::set<std::string>& local_hashes, const std::vector<api::RemoteFont>& catalog,
              const std::vector<config::ManagedFont>& installed) const {
        return ops_.plan(local_hashes, catalog, installed);
    }
    util::Result<Applied> apply(const Action& action) const { return ops_.apply(*this, action); }
    util::Status<> complete_deferred(const deferred::PendingWrite& write) const { return ops_.complete_deferred(write); }

private:
    std::string_view kind_;
    bool available_;
    Operations ops_;
};

extern const Adapter& FONTS;
extern const Adapter& GRAPHICS;
extern const Adapter& PROJECTS;
extern const Adapter& LIGHTBURN_MATERIALS;
extern const Adapter& LIGHTBURN_ART;

// Every adapter, in the order the file watcher goes through them.
const std::array<const Adapter*, 5>& all();

// The adapter of exactly this kind name (letter case matters), or nullptr.
const Adapter* find(std::string_view kind);

// The catalog's install candidates whose safe file name (lower-cased) a system font folder holds
// move to `present`, after the fonts already there; the others form `install`.
void skip_system_provided(std::vector<api::RemoteFont> candidates, const std::set<std::string>& system_names,
                          Plan& plan);

// The texts of this module.
inline constexpr std::string_view GRAPHICS_APPLY = "Graphics are synced by the graphics folder engine.";
inline constexpr std::string_view PROJECTS_APPLY = "Saved projects are downloaded by the projects engine.";

}  // namespace adapters
