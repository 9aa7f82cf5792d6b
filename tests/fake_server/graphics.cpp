// The fake service's graphics library. Routes run under the service's lock.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fake_server/impl.h"

namespace fake {

using json = nlohmann::ordered_json;

// Serves the graphics library to client computers and lets tests change it as the website or
// another computer would. Both ways work on the same graphics vector, and each real change raises
// graphics_version and appends a feed entry, so a client can notice it through the listing's
// snapshot or the feed. Uploads are checked against the size and hash the client states, and a
// replacement must also name the hash it was based on. Unlike fonts, graphics travel directly in
// the request or response body, with no storage URL and no pending state.
void Cindral::Impl::add_graphics_routes() {
    using A = Route::Auth;
    auto api = [this](std::string method, std::string pattern, A auth, Handler fn) {
        add_api_route(std::move(method), std::move(pattern), auth, std::move(fn));
    };
    const std::string ID = ID_PATTERN;

    // The graphics library.
    api("GET", "/graphics", A::TokenActive, [](Impl& s, Call& c) {
        Answer a = page_of(c.req, s.graphics, s.graphics_snapshot(), s.page_limit, "graphics", json::object(),
                           graphic_json, s.endless_pages);
        // Only the last page has a null nextCursor, so earlier pages pass through unchanged. The
        // finished answer is parsed and written again because page_of returns the body as text.
        if (a.status == 200 && s.graphics_incomplete) {
            json body = json::parse(a.body);
            if (body["nextCursor"].is_null()) body["complete"] = false;
            a.body = body.dump();
        }
        return a;
    });
    api("GET", "/graphics/" + ID, A::TokenActive, [](Impl& s, Call& c) {
        Graphic* g = s.find_graphic(c.match[1].str());
        if (!g) return error_answer(404, "This graphic is not in the library.", "not_found");
        return Answer{200, g->bytes, "image/svg+xml", {}};
    });
    // Gives the answer to send when the check fails, or nullopt when the upload is good. A missing
    // or unreadable sizeBytes fails too, since an empty optional never equals the body's length.
    auto check_content = [](const Call& c, const char* sha_key) -> std::optional<Answer> {
        auto sha = c.req.query_value(sha_key);
        auto size = c.req.query_value("sizeBytes");
        if (!sha || !size || parse_count(*size) != c.req.body.size() || sha256_hex(c.req.body) != *sha)
            return error_answer(400, "The graphic's size or hash does not match its content.", "bad_request");
        return std::nullopt;
    };
    api("POST", "/graphics", A::TokenActive, [check_content](Impl& s, Call& c) {
        if (auto bad = check_content(c, "sha256")) return *bad;
        auto name = c.req.query_value("fileName");
        auto collection = c.req.query_value("collection");
        if (!name || name->empty() || !collection) return error_answer(400, "fileName and collection are required.", "bad_request");
        // An empty collection is allowed and becomes "My Uploads"; only a missing parameter is
        // refused above.
        Graphic g{new_uuid(), strip_extension(*name), collection->empty() ? "My Uploads" : *collection,
                  sha256_hex(c.req.body), c.req.body};
        // Name and id are not compared: the known graphic is returned under its old name, and
        // neither the version nor the feed moves. The same content in another collection is still
        // added as a new graphic.
        if (s.graphics_match_content) {
            for (const Graphic& known : s.graphics)
                if (known.sha256 == g.sha256 && known.collection == g.collection)
                    return json_answer(200, {{"graphic", graphic_json(known)}});
        }
        // Stored as a copy, since g is still needed for the feed entry and the answer.
        s.graphics.push_back(g);
        ++s.graphics_version;
        s.append_change("graphics", g.id, "upsert", g.sha256);
        return json_answer(200, {{"graphic", graphic_json(g)}});
    });
    api("PUT", "/graphics/" + ID, A::TokenActive, [check_content](Impl& s, Call& c) {
        Graphic* g = s.find_graphic(c.match[1].str());
        if (!g) return error_answer(404, "This graphic is not in the library.", "not_found");
        if (auto bad = check_content(c, "sha256")) return *bad;
        // Guards against lost updates. If the client edited hash A while the website saved B, its
        // base A no longer matches and it gets 409 with B kept. A missing baseSha256 is an empty
        // optional, which differs from any hash, so it is refused as well.
        if (c.req.query_value("baseSha256") != g->sha256)
            return error_answer(409, "This graphic changed on the website.", "graphic_conflict");
        g->bytes = c.req.body;
        g->sha256 = sha256_hex(g->bytes);
        ++s.graphics_version;
        s.append_change("graphics", g->id, "upsert", g->sha256);
        return json_answer(200, {{"graphic", graphic_json(*g)}});
    });
    // Renames or moves a graphic without touching its content. The feed entry is an upsert with
    // the same sha256 as before, so a client has to compare name and collection to see what
    // changed. Both fields must be sent, even when only one is new.
    api("PATCH", "/graphics/" + ID, A::TokenActive, [](Impl& s, Call& c) {
        Graphic* g = s.find_graphic(c.match[1].str());
        if (!g) return error_answer(404, "This graphic is not in the library.", "not_found");
        auto b = body_object(c.req);
        if (!b || !all_strings(*b, {"name", "collection"}))
            return error_answer(400, "name and collection are required.", "bad_request");
        g->name = (*b)["name"];
        g->collection = (*b)["collection"];
        ++s.graphics_version;
        s.append_change("graphics", g->id, "upsert", g->sha256);
        return json_answer(200, {{"graphic", graphic_json(*g)}});
    });
}

std::optional<Graphic> Cindral::graphic(std::string_view id) const {
    std::lock_guard lock(impl_->mu);
    // Copied while the lock is held; the pointer itself must not leave this call, as later changes
    // to the vector can invalidate it.
    if (Graphic* g = impl_->find_graphic(id)) return *g;
    return std::nullopt;
}

// Replaces the content with no base check, so a computer that still holds the old hash gets the
// 409 conflict on its next PUT.
bool Cindral::set_graphic_content(std::string_view id, std::string bytes) {
    std::lock_guard lock(impl_->mu);
    Graphic* g = impl_->find_graphic(id);
    if (!g) return false;
    g->bytes = std::move(bytes);
    // Hashes the stored bytes, because the parameter has already been moved from.
    g->sha256 = sha256_hex(g->bytes);
    ++impl_->graphics_version;
    impl_->append_change("graphics", g->id, "upsert", g->sha256);
    return true;
}

// Keeps id, bytes and hash; only the name, the collection and the snapshot differ afterwards.
bool Cindral::move_graphic(std::string_view id, std::string name, std::string collection) {
    std::lock_guard lock(impl_->mu);
    Graphic* g = impl_->find_graphic(id);
    if (!g) return false;
    g->name = std::move(name);
    g->collection = std::move(collection);
    ++impl_->graphics_version;
    impl_->append_change("graphics", g->id, "upsert", g->sha256);
    return true;
}

bool Cindral::remove_graphic(std::string_view id) {
    std::lock_guard lock(impl_->mu);
    auto& list = impl_->graphics;
    // Searches by iterator instead of find_graphic because erase needs one.
    auto it = std::find_if(list.begin(), list.end(), [&](const Graphic& g) { return g.id == id; });
    if (it == list.end()) return false;
    // The id is copied out first, since erasing invalidates the iterator and the feed entry still
    // needs it. That entry carries no sha256, unlike the one for a deleted font.
    std::string gone = it->id;
    list.erase(it);
    ++impl_->graphics_version;
    impl_->append_change("graphics", gone, "delete");
    return true;
}

// Takes effect from the next listing request; the library, its version and the feed stay as they
// are.
void Cindral::set_graphics_incomplete(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->graphics_incomplete = on;
}

void Cindral::set_graphics_match_content(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->graphics_match_content = on;
}

}  // namespace fake
