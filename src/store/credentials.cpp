/*
 * Keeps two secrets, the computer's token and the pairing secret, in a store reached through a
 * replaceable table of operations, which is the system keyring until another is set. The token is
 * cached for the process, and a generation counter in the cache tells a slow read that a save or
 * delete overtook it. The pairing secret is not cached, so each call for it goes to the store.
 * Neither mutex here is held during a keyring call: one guards the cache fields, the other only
 * the copying or swapping of the table pointer.
 */
#include "store/credentials.h"

#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "util/product.h"
#include "util/utf8.h"

namespace credentials::store {

// Allocated and never freed, so a thread still running at process exit finds a live cache and
// mutex.
TokenCache& TOKEN_CACHE = *new TokenCache();

namespace {

std::mutex& operations_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

// Callers hold operations_mutex() while they use the returned reference.
std::shared_ptr<const Operations>& operations_slot() {
    static auto* slot =
        new std::shared_ptr<const Operations>(std::make_shared<Operations>(keyring_operations(std::string(product::IDENTIFIER))));
    return *slot;
}

// Hands out a shared copy, so a call under way keeps its table alive when use_operations swaps in
// another.
std::shared_ptr<const Operations> operations() {
    std::lock_guard lock(operations_mutex());
    return operations_slot();
}

// The item's text; none for a missing item, any read failure and bytes that are not UTF-8.
// Unavailable stays an error so the caller can tell "could not open".
util::Result<std::optional<std::string>, StoreError> read_text(const Operations& ops, std::string_view account) {
    auto read = ops.read(account);
    if (!read) {
        if (read.error().fault == StoreFault::Unavailable) return util::err(read.error());
        return std::optional<std::string>();
    }
    if (*read && !util::utf8::valid(**read)) return std::optional<std::string>();
    return std::move(read).value();
}

util::Status<> write_item(const Operations& ops, std::string_view account, std::string_view secret) {
    auto written = ops.write(account, secret);
    if (written) return {};
    const auto& e = written.error();
    if (e.fault == StoreFault::Unavailable) return util::err(fmt::format("Credential store is unavailable: {}", e.message));
    return util::err(fmt::format("Could not save the computer credential: {}", e.message));
}

// An empty `token` with `loaded` set means "known to have none", which load answers without asking
// the store.
void set_cache(std::optional<std::string> token) {
    std::lock_guard lock(TOKEN_CACHE.mutex);
    ++TOKEN_CACHE.generation;
    TOKEN_CACHE.loaded = true;
    TOKEN_CACHE.token = std::move(token);
}

}  // namespace

Operations keyring_operations(std::string service) {
    // The name the keyring manager shows for the item.
    auto label = [](std::string_view account) {
        return fmt::format("{} {}", product::NAME, account == TOKEN_ACCOUNT ? "device credential" : "pairing secret");
    };
    return Operations{
        [service](std::string_view account) { return platform::secret_store::lookup(service, account); },
        [service, label](std::string_view account, std::string_view secret) {
            return platform::secret_store::store(service, account, label(account), secret);
        },
        [service](std::string_view account) { return platform::secret_store::remove(service, account); },
    };
}

// The three functions share one Memory, which lives as long as any of them; each call of
// memory_operations starts with an empty one.
Operations memory_operations() {
    struct Memory {
        std::mutex mutex;
        std::map<std::string, std::string, std::less<>> items;
    };
    auto memory = std::make_shared<Memory>();
    return Operations{
        [memory](std::string_view account) -> util::Result<std::optional<std::string>, StoreError> {
            std::lock_guard lock(memory->mutex);
            auto it = memory->items.find(account);
            return it == memory->items.end() ? std::optional<std::string>() : std::optional(it->second);
        },
        [memory](std::string_view account, std::string_view secret) -> util::Status<StoreError> {
            std::lock_guard lock(memory->mutex);
            memory->items[std::string(account)] = std::string(secret);
            return {};
        },
        [memory](std::string_view account) -> util::Status<StoreError> {
            std::lock_guard lock(memory->mutex);
            // Removing an absent item succeeds too.
            memory->items.erase(std::string(account));
            return {};
        },
    };
}

// Example: load notes generation 4 and starts reading; a save finishes and makes it 5; load then
// sees 5, drops what it read and returns the saved token. A missing or unreadable item is cached
// as none, while an unavailable store leaves the cache unloaded.
std::optional<std::string> load() {
    std::uint64_t generation;
    {
        std::lock_guard lock(TOKEN_CACHE.mutex);
        if (TOKEN_CACHE.loaded) return TOKEN_CACHE.token;
        generation = TOKEN_CACHE.generation;
    }
    auto read = read_text(*operations(), TOKEN_ACCOUNT);
    if (!read) return std::nullopt;  // not opened: ask again next time
    std::lock_guard lock(TOKEN_CACHE.mutex);
    // A save or delete finished while we read: its answer is newer than ours.
    if (TOKEN_CACHE.generation != generation) return TOKEN_CACHE.token;
    TOKEN_CACHE.loaded = true;
    TOKEN_CACHE.token = *read;
    return std::move(read).value();
}

// The store comes first: a failed write leaves the cached token as it was.
util::Status<> save(std::string_view token) {
    auto written = write_item(*operations(), TOKEN_ACCOUNT, token);
    if (!written) return written;
    set_cache(std::string(token));
    return {};
}

// The cache is emptied whatever the store answers, so load gives none until a save or a reset.
void delete_token() {
    (void)operations()->remove(TOKEN_ACCOUNT);
    set_cache(std::nullopt);
}

util::Status<> save_pairing_secret(std::string_view secret) {
    return write_item(*operations(), PAIRING_SECRET_ACCOUNT, secret);
}

// An unavailable store reads as none here; read_pairing_secret tells the two apart.
std::optional<std::string> load_pairing_secret() {
    auto read = read_text(*operations(), PAIRING_SECRET_ACCOUNT);
    return read ? std::move(read).value() : std::nullopt;
}

util::Result<std::optional<std::string>> read_pairing_secret() {
    auto read = read_text(*operations(), PAIRING_SECRET_ACCOUNT);
    if (!read) return util::err(fmt::format("Credential store is unavailable: {}", read.error().message));
    return std::move(read).value();
}

void delete_pairing_secret() { (void)operations()->remove(PAIRING_SECRET_ACCOUNT); }

// Leaves the token cache alone: a token already loaded is still answered until
// reset_cache_for_tests.
void use_operations(Operations ops) {
    auto shared = std::make_shared<const Operations>(std::move(ops));
    std::lock_guard lock(operations_mutex());
    operations_slot() = std::move(shared);
}

void reset_cache_for_tests() {
    std::lock_guard lock(TOKEN_CACHE.mutex);
    // Keeps a read already under way from filling the cache again after the reset.
    ++TOKEN_CACHE.generation;
    TOKEN_CACHE.loaded = false;
    TOKEN_CACHE.token.reset();
}

}  // namespace credentials::store
