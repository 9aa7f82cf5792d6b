#pragma once
// Inside of the fake service, shared by its listener code (server.cpp) and its behaviour
// (service.cpp). Not for tests: they use fake_cindral.h.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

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
};

// One request as a route sees it: the log entry plus the route pattern's captures.
struct Call {
    const LoggedRequest& req;
    std::smatch match;
    Device* device = nullptr;  // the caller, on routes that need the token
};

struct Route {
    Host host;
    std::string method;
    std::regex pattern;
    enum class Auth { None, Token, TokenActive } auth;  // TokenActive: refused while paused
    std::function<Answer(Cindral::Impl&, Call&)> handle;
};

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
    std::vector<Font> fonts;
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
    bool feed_resync = false;
    bool feed_available = true;
    bool approve_without_token = false;
    bool font_removal_deferred = false;  // catalog removals answer 202 and finish later
    std::chrono::seconds pairing_lifetime{600};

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

    void add_routes();  // service.cpp
    Answer route(const LoggedRequest& req);

    // helpers for the routes (lock held)
    Device* device_by_token(const LoggedRequest& req);
    Device* find_device(std::string_view id);
    Pairing* find_pairing(std::string_view id);
    Font* find_font(std::string_view id);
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

// An error reply as the service writes it: {"error": message, "code": code}.
Answer error_answer(int status, std::string_view message, std::string_view code = {});
std::string form_decode(std::string_view s);
std::string now_rfc3339(std::chrono::seconds ahead = std::chrono::seconds(0));
std::string random_hex(std::size_t bytes);

}  // namespace fake
