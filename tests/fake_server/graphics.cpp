// The fake service's graphics library. Routes run under the service's lock.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fake_server/impl.h"

namespace fake {

using json = nlohmann::ordered_json;

void Cindral::Impl::add_graphics_routes() {
    using A = Route::Auth;
    auto api = [this](std::string method, std::string pattern, A auth, Handler fn) {
        add_api_route(std::move(method), std::move(pattern), auth, std::move(fn));
    };
    const std::string ID = ID_PATTERN;

    // The graphics library.
    api("GET", "/graphics", A::TokenActive, [](Impl& s, Call& c) {
        return page_of(c.req, s.graphics, s.graphics_snapshot(), s.page_limit, "graphics", json::object(), graphic_json);
    });
    api("GET", "/graphics/" + ID, A::TokenActive, [](Impl& s, Call& c) {
        Graphic* g = s.find_graphic(c.match[1].str());
        if (!g) return error_answer(404, "This graphic is not in the library.", "not_found");
        return Answer{200, g->bytes, "image/svg+xml", {}};
    });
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
        Graphic g{new_uuid(), strip_extension(*name), collection->empty() ? "My Uploads" : *collection,
                  sha256_hex(c.req.body), c.req.body};
        s.graphics.push_back(g);
        ++s.graphics_version;
        s.append_change("graphics", g.id, "upsert", g.sha256);
        return json_answer(200, {{"graphic", graphic_json(g)}});
    });
    api("PUT", "/graphics/" + ID, A::TokenActive, [check_content](Impl& s, Call& c) {
        Graphic* g = s.find_graphic(c.match[1].str());
        if (!g) return error_answer(404, "This graphic is not in the library.", "not_found");
        if (auto bad = check_content(c, "sha256")) return *bad;
        if (c.req.query_value("baseSha256") != g->sha256)
            return error_answer(409, "This graphic changed on the website.", "graphic_conflict");
        g->bytes = c.req.body;
        g->sha256 = sha256_hex(g->bytes);
        ++s.graphics_version;
        s.append_change("graphics", g->id, "upsert", g->sha256);
        return json_answer(200, {{"graphic", graphic_json(*g)}});
    });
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

}  // namespace fake
