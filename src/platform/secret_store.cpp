/*
 * Reads, writes and deletes secrets through libsecret's blocking calls. Each operation builds a
 * Query for its service and account, connects it, then searches, and works from the list of items
 * that comes back. The connection must come first because the search runs on the service proxy it
 * stores. GLib errors are turned into an Error with a Fault, which tells a store that can't be
 * used from an operation that failed. No state outlives a call.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace platform::secret_store {
namespace {

// DONT_MATCH_NAME makes searches compare attributes alone, so an item saved under another schema
// name is found too. The null name ends the attribute list.
const SecretSchema SCHEMA = {
    "com.cindral.desktop.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const char* const LOCKED = "The keyring is locked.";

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Owns both the list nodes and one reference to each item, so item pointers taken from it are
// valid only while it lives. An empty list is a null pointer, which the destructor accepts.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Consumes the error: the message is copied before the GError is freed, so the caller must not
// touch e afterwards. Null is accepted and gives a generic message.
Error take(GError* e, Fault fault) {
    Error out{fault, e != nullptr ? e->message : "unknown error"};
    if (e != nullptr) g_error_free(e);
    return out;
}

// A read that failed because the keyring locked or the service went away in the meantime is the
// store being unavailable, not an answer about the item.
Fault read_fault(const GError* e) {
    if (e == nullptr) return Fault::Failed;
    if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) || e->domain == G_DBUS_ERROR ||
        e->domain == G_IO_ERROR)
        return Fault::Unavailable;
    return Fault::Failed;
}

// Connection and attribute table for one (service, account) pair.
struct Query {
    Ref<SecretService> service;
    std::string service_name, account;
    // Created without destroy functions, so the table owns neither keys nor values. The values
    // point into the two strings above, which must stay unchanged while it is in use.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);

    Query(std::string_view s, std::string_view a) : service_name(s), account(a) {
        g_hash_table_insert(attributes, const_cast<char*>("service"), service_name.data());
        g_hash_table_insert(attributes, const_cast<char*>("account"), account.data());
    }
    ~Query() { g_hash_table_unref(attributes); }
    // A copy would share the table, whose values point into the first object's strings, and would
    // release it twice.
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    util::Status<Error> connect() {
        GError* e = nullptr;
        service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e));
        if (!service) return util::err(take(e, Fault::Unavailable));
        return {};
    }

    // Every matching item, locked or not; never unlocks.
    util::Status<Error> search(ItemList& out) {
        GError* e = nullptr;
        out.items = secret_service_search_sync(service.get(), &SCHEMA, attributes, SECRET_SEARCH_ALL, nullptr, &e);
        if (e != nullptr) return util::err(take(e, Fault::Unavailable));
        return {};
    }
};

// The explicit length lets the secret contain NUL bytes and spares the view a terminator. The
// caller owns the returned reference.
SecretValue* value_of(std::string_view secret) {
    return secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
}

}  // namespace

util::Result<std::optional<std::string>, Error> lookup(std::string_view service, std::string_view account) {
    Query q(service, account);
    if (auto c = q.connect(); !c) return util::err(c.error());
    ItemList found;
    if (auto s = q.search(found); !s) return util::err(s.error());
    // An engaged result holding nullopt: absence is an answer here, not an error.
    if (found.items == nullptr) return std::optional<std::string>();
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (secret_item_get_locked(item)) return util::err(Error{Fault::Unavailable, LOCKED});
    GError* e = nullptr;
    // The search did not ask for secrets to be loaded, so the item has none until this call
    // succeeds.
    if (!secret_item_load_secret_sync(item, nullptr, &e)) {
        // Classified first because take() frees the error that read_fault() inspects.
        Fault fault = read_fault(e);
        return util::err(take(e, fault));
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return util::err(Error{Fault::Failed, "The item holds no secret."});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies by length before the value is released, so the bytes "a", NUL, "b" come back as a
    // string of size 3.
    std::optional<std::string> secret(std::in_place, bytes, length);
    secret_value_unref(value);
    return secret;
}

util::Status<Error> store(std::string_view service, std::string_view account, std::string_view label,
                          std::string_view secret) {
    Query q(service, account);
    if (auto c = q.connect(); !c) return util::err(c.error());
    ItemList found;
    if (auto s = q.search(found); !s) return util::err(s.error());
    // From here on every branch sets result instead of returning, so that the single unref at the
    // end is reached.
    SecretValue* value = value_of(secret);
    GError* e = nullptr;
    util::Status<Error> result;
    // An existing item is updated wherever it lives; the default keyring matters only when the
    // search found nothing.
    if (found.items != nullptr) {
        auto* item = static_cast<SecretItem*>(found.items->data);
        if (secret_item_get_locked(item)) {
            result = util::err(Error{Fault::Unavailable, LOCKED});
        } else if (!secret_item_set_secret_sync(item, value, nullptr, &e)) {
            result = util::err(take(e, Fault::Failed));
        } else {
            // Keep one item per (service, account): drop copies left in other keyrings.
            for (GList* l = found.items->next; l != nullptr; l = l->next) {
                // Runs only after the new secret is saved. Errors are ignored, so a copy that
                // can't be deleted doesn't turn the store into a failure.
                secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, nullptr);
            }
        }
    } else {
        Ref<SecretCollection> keyring(secret_collection_for_alias_sync(
            q.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e));
        if (!keyring) {
            // A null keyring without an error means that no collection has the default alias.
            result = util::err(e != nullptr ? take(e, Fault::Unavailable)
                                            : Error{Fault::Unavailable, "There is no default keyring."});
        } else if (secret_collection_get_locked(keyring.get())) {
            result = util::err(Error{Fault::Unavailable, LOCKED});
        } else {
            // A string_view need not end in NUL, which the C call requires.
            std::string item_label(label);
            Ref<SecretItem> item(secret_item_create_sync(keyring.get(), &SCHEMA, q.attributes, item_label.c_str(),
                                                         value, SECRET_ITEM_CREATE_REPLACE, nullptr, &e));
            if (!item) result = util::err(take(e, Fault::Failed));
        }
    }
    secret_value_unref(value);
    return result;
}

util::Status<Error> remove(std::string_view service, std::string_view account) {
    Query q(service, account);
    if (auto c = q.connect(); !c) return util::err(c.error());
    ItemList found;
    if (auto s = q.search(found); !s) return util::err(s.error());
    util::Status<Error> result;
    for (GList* l = found.items; l != nullptr; l = l->next) {
        GError* e = nullptr;
        // Only the first failure is kept, and the loop still tries the remaining items. With
        // failures on items 1 and 3, the error of item 1 is returned and that of item 3 is freed
        // below.
        if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &e) && result) {
            result = util::err(take(e, Fault::Failed));
        } else if (e != nullptr) {
            g_error_free(e);
        }
    }
    return result;
}

}  // namespace platform::secret_store
