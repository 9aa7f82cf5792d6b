#pragma once
// Inside of the fake service, shared by its listener code (server.cpp) and its behaviour
// (service.cpp). Not for tests: they use fake_cindral.h.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>

#include "fake_server/fake_cindral.h"

namespace httplib {
class Server;
}

namespace fake {

// What the service answers to one request.
struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers;
    bool chunked = false;  // sent in pieces without Content-Length
};

// One request as a route sees it: the log entry plus the route pattern's captures.
struct Call {
    const LoggedRequest& req;
    std::smatch match;
    Device* device = nullptr;  // the caller, on routes that need the token
};

using Handler = std::function<Answer(Cindral::Impl&, Call&)>;

struct Route {
    Host host;
    std::string method;
    std::regex pattern;
    enum class Auth { None, Token, TokenActive } auth;  // TokenActive: refused while paused
    Handler handle;
};

// An id in a route pattern, captured.
inline const std::string ID_PATTERN = "([0-9a-fA-F-]{36})";

struct Cindral::Impl {
    Options options;
    std::string scheme = "http";
    std::string website;

    mutable std::mutex mu;  // everything below, except the listeners
    std::condition_variable wake;
    bool stopping = false;

    // account state
    Entitlements entitlements;
    std::vector<Device> devices;
    std::vector<Pairing> pairings;
    std::vector<Font> fonts;  // changed only through the font record helpers below
    std::unordered_map<std::string, std::size_t> font_at;  // the first font of each SHA-256, by position
    std::size_t uploaded_fonts = 0;
    std::map<std::string, std::string> blobs;
    std::map<std::string, std::string> upload_slots;  // upload key -> blob key, write-once
    std::vector<Graphic> graphics;
    std::vector<Project> projects;
    std::vector<Change> changes;
    std::uint64_t next_seq = 1;
    std::uint64_t catalog_version = 1;
    std::uint64_t graphics_version = 1;
    std::string snapshot_prefix = "snap-";
    std::size_t page_limit = 500;
    bool endless_pages = false;  // listings answer empty pages with fresh cursors
    std::optional<std::size_t> register_burst;  // font registrations accepted before a 429
    std::string register_retry_after;
    std::size_t registers_in_burst = 0;
    bool feed_resync = false;
    bool feed_available = true;
    bool approve_without_token = false;
    bool font_removal_deferred = false;  // catalog removals answer 202 and finish later
    bool graphics_incomplete = false;    // the graphics listing's last page says complete false
    bool graphics_match_content = false; // uploads of known content answer the known graphic
    std::chrono::seconds pairing_lifetime{600};
    std::optional<std::string> update_manifest;        // none: the update endpoint answers 204
    std::map<std::string, std::string> packages;       // update packages by file name
    bool packages_chunked = false;

    std::vector<Fault> faults;
    std::size_t held = 0;               // requests waiting in a hold() fault
    std::uint64_t hold_generation = 0;  // release_held() moves it on
    std::vector<LoggedRequest> log;
    std::vector<Route> routes;

    // listeners
    std::unique_ptr<httplib::Server> api;
    std::unique_ptr<httplib::Server> storage;
    std::thread api_thread;
    std::thread storage_thread;
    int api_port = 0;
    int storage_port = 0;

    void add_routes();  // service.cpp: pairing, devices, the website, storage; then the areas
    void add_change_routes();    // changes.cpp
    void add_font_routes();      // fonts.cpp
    void add_graphics_routes();  // graphics.cpp
    void add_project_routes();   // projects.cpp
    void add_update_routes();    // updates.cpp
    // A sync API route (pattern below /api/sync/v1) and a storage listener route.
    void add_api_route(std::string method, std::string pattern, Route::Auth auth, Handler fn);
    void add_storage_route(std::string method, std::string pattern, Handler fn);
    Answer route(const LoggedRequest& req);

    // helpers for the routes (lock held)
    Device* device_by_token(const LoggedRequest& req);
    Device* find_device(std::string_view id);
    Pairing* find_pairing(std::string_view id);
    Font* find_font(std::string_view id);
    // The catalog's fonts with their index by content (fonts.cpp): a registration looks its font
    // up by SHA-256 and counts the uploaded ones, once per font of a large first upload.
    Font* find_font_by_sha(const std::string& sha256);
    Font& add_font_record(Font f);
    void erase_font_record(const Font* f);
    void mark_font_uploaded(Font& f);
    // The website's approval: the computer's device record and token are made now, handed out
    // by the next claim.
    void approve(Pairing& p);
    Graphic* find_graphic(std::string_view id);
    std::string font_snapshot() const;
    std::string graphics_snapshot() const;
    Change& append_change(std::string kind, std::string id, std::string op,
                          std::optional<std::string> sha256 = std::nullopt);
    std::string storage_base() const;
    std::string blob_url(std::string_view key) const;
    std::string entitlements_json() const;
};

using json = nlohmann::ordered_json;

Answer json_answer(int status, const json& body);
// The request body as a JSON object, or nothing when it is not one.
std::optional<json> body_object(const LoggedRequest& req);
bool all_strings(const json& j, std::initializer_list<const char*> keys);
std::optional<std::uint64_t> parse_count(std::string_view s);
json font_json(const Font& f);
json graphic_json(const Graphic& g);
json device_json(const Device& d);
std::string html_escape(std::string_view text);
Answer html_page(int status, std::string_view title, const std::string& content);
std::string strip_extension(const std::string& file_name);

// An error reply as the service writes it: {"error": message, "code": code}.
Answer error_answer(int status, std::string_view message, std::string_view code = {});
std::string form_decode(std::string_view s);
std::string now_rfc3339(std::chrono::seconds ahead = std::chrono::seconds(0));
std::string random_hex(std::size_t bytes);

// One page of a listing: items after the `after` cursor (an item id), at most pageSize of them;
// with `endless`, no items and a fresh cursor whatever the request.
// A snapshot that is no longer current answers 409 catalog_changed, as the service does.
template <class T, class ToJson>
Answer page_of(const LoggedRequest& req, const std::vector<T>& items, const std::string& snapshot,
               std::size_t limit, const char* key, const json& extra, ToJson to_json, bool endless = false) {
    std::size_t size = limit;
    if (auto ps = req.query_value("pageSize")) {
        auto v = parse_count(*ps);
        if (!v || *v == 0) return error_answer(400, "pageSize must be a positive number.", "bad_request");
        size = std::min<std::size_t>(*v, limit);
    }
    if (auto snap = req.query_value("snapshot"); snap && *snap != snapshot)
        return error_answer(409, "The listing changed while it was being read. Retry.", "catalog_changed");
    std::size_t start = endless ? items.size() : 0;
    if (auto after = req.query_value("after"); after && !endless) {
        auto it = std::find_if(items.begin(), items.end(), [&](const T& i) { return i.id == *after; });
        if (it == items.end()) return error_answer(400, "Unknown page cursor.", "bad_cursor");
        start = static_cast<std::size_t>(it - items.begin()) + 1;
    }
    json list = json::array();
    std::size_t end = std::min(items.size(), start + size);
    for (std::size_t i = start; i < end; ++i) list.push_back(to_json(items[i]));
    json out;
    out[key] = std::move(list);
    for (const auto& [k, v] : extra.items()) out[k] = v;
    out["snapshot"] = snapshot;
    out["nextCursor"] = endless ? json(new_uuid()) : end < items.size() ? json(items[end - 1].id) : json(nullptr);
    out["complete"] = true;
    return json_answer(200, out);
}


}  // namespace fake
