// The fake service's behaviour: the sync API's routes over the account state, and the storage
// listener's upload and download URLs. Routes run under the service's lock.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "fake_server/impl.h"

namespace fake {

using json = nlohmann::ordered_json;

namespace {
// Answers requests by walking a table of routes: route() picks the first entry whose host, method
// and whole path fit, checks the device credential if the entry asks for one, then runs its
// handler on the shared account state. add_routes() fills that table, so it must run before
// requests are served. The public Cindral methods let a test read or change the same state; they
// take the lock themselves, while the Impl helpers expect it to be held already. Pairing leads
// from start through approval, which creates a device, to a claim that returns its token.
constexpr std::string_view API = "/api/sync/v1";
}  // namespace

Answer json_answer(int status, const json& body) { return Answer{status, body.dump(), "application/json", {}}; }

// The request body as a JSON object, or nothing when it is not one.
std::optional<json> body_object(const LoggedRequest& req) {
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, so
    // bad input reaches the caller as an empty optional that it can turn into a 400.
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The contains test has to come first, because operator[] on a const json needs the key to exist.
// Callers rely on this check before they convert the members to strings.
bool all_strings(const json& j, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (!j.contains(k) || !j[k].is_string()) return false;
    return true;
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be one decimal number that fits 64 bits. "12" gives 12, while "12x"
    // stops before its end, "-1" has no unsigned reading and a too large value reports out of
    // range, so those three give nothing.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

json font_json(const Font& f) {
    return {{"id", f.id}, {"sha256", f.sha256}, {"fileName", f.file_name}, {"sizeBytes", f.size_bytes}};
}

json graphic_json(const Graphic& g) {
    return {{"id", g.id}, {"sha256", g.sha256}, {"name", g.name}, {"collection", g.collection}};
}

json device_json(const Device& d) {
    return {{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"syncEnabled", d.sync_enabled}};
}

std::string html_escape(std::string_view text) {
    std::string out;
    // Each input character is looked at once and the output is not scanned again, so the
    // ampersands of the inserted entities are not escaped a second time: "a<b" becomes "a&lt;b".
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Only the title is escaped here. The content goes in as markup, so a caller must escape any
// outside text before building it.
Answer html_page(int status, std::string_view title, const std::string& content) {
    return Answer{status,
                  "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                      "</title></head><body><h1>" + html_escape(title) + "</h1>" + content + "</body></html>",
                  "text/html; charset=utf-8",
                  {}};
}

std::string strip_extension(const std::string& file_name) {
    auto dot = file_name.rfind('.');
    // Only the last dot counts: "a.b.ttf" becomes "a.b". A name whose only dot is the first
    // character, such as ".ttf", is kept whole, so the result does not become empty.
    return dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

Answer error_answer(int status, std::string_view message, std::string_view code) {
    json body = {{"error", message}};
    // An empty code leaves the member out of the body altogether rather than sending it blank.
    if (!code.empty()) body["code"] = code;
    return json_answer(status, body);
}

// ---- state helpers

Device* Cindral::Impl::device_by_token(const LoggedRequest& req) {
    auto auth = req.header("Authorization");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The prefix is 7 characters long, which is where the token begins below.
    if (!auth || auth->rfind("Bearer ", 0) != 0) return nullptr;
    std::string token = auth->substr(7);
    for (auto& d : devices)
        if (d.token == token && !d.revoked) return &d;
    return nullptr;
}

// The pointer refers into the device list itself, so changes made through it stick, but it must
// not be kept across an insertion, which may move the elements. Revoked devices are found too,
// unlike in device_by_token.
Device* Cindral::Impl::find_device(std::string_view id) {
    for (auto& d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

Pairing* Cindral::Impl::find_pairing(std::string_view id) {
    for (auto& p : pairings)
        if (p.id == id) return &p;
    return nullptr;
}

Font* Cindral::Impl::find_font(std::string_view id) {
    // Newest first: an upload's completion names the font just registered, so a large first
    // upload does not make the service itself quadratic.
    for (auto it = fonts.rbegin(); it != fonts.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

Graphic* Cindral::Impl::find_graphic(std::string_view id) {
    for (auto& g : graphics)
        if (g.id == id) return &g;
    return nullptr;
}

// The version number makes the snapshot name change with the catalog: prefix "s" and version 3
// give "s3". The graphics form adds a "g", so that equal version numbers still give different
// names.
std::string Cindral::Impl::font_snapshot() const { return snapshot_prefix + std::to_string(catalog_version); }
std::string Cindral::Impl::graphics_snapshot() const { return snapshot_prefix + "g" + std::to_string(graphics_version); }

Change& Cindral::Impl::append_change(std::string kind, std::string id, std::string op,
                                     std::optional<std::string> sha256) {
    // The entry takes the current sequence number and the counter then moves on, so entries
    // appended here stay in ascending order. The returned reference lasts only until the list
    // grows again.
    changes.push_back(Change{next_seq++, std::move(kind), std::move(id), std::move(op), std::move(sha256)});
    return changes.back();
}

std::string Cindral::Impl::blob_url(std::string_view key) const {
    // The signature is drawn anew on each call, so two URLs for one key differ. The storage route
    // finds the bytes by the key in the path.
    return storage_base() + "/blob/" + std::string(key) + "?sig=" + random_hex(8);
}

std::string Cindral::Impl::entitlements_json() const {
    return json{{"tier", entitlements.tier},
                {"maxFonts", entitlements.max_fonts},
                {"maxDesktopDevices", entitlements.max_desktop_devices},
                {"maxFontFileBytes", entitlements.max_font_file_bytes},
                {"storageMB", entitlements.storage_mb}}
        .dump();
}

Answer Cindral::Impl::route(const LoggedRequest& req) {
    // This comes before route matching, so a client that sends its credential to storage gets this
    // 400 even for a path that does not exist.
    if (req.host == Host::Storage && req.header("Authorization"))
        return error_answer(400, "Storage URLs must not carry an Authorization header.", "authorization_not_allowed");
    for (const auto& r : routes) {
        if (r.host != req.host || r.method != req.method) continue;
        // The match results point into the request's path, so the request must outlive the call.
        Call call{req, {}, nullptr};
        // The pattern must cover the whole path, and the first fitting route decides the answer. A
        // failed credential check below returns at once instead of trying later routes, so
        // registration order matters where patterns overlap.
        if (!std::regex_match(req.path, call.match, r.pattern)) continue;
        if (r.auth != Route::Auth::None) {
            call.device = device_by_token(req);
            if (!call.device) return error_answer(401, "This computer's credential is not valid.", "unauthorized");
            // Token routes still accept a paused device; only TokenActive routes refuse it. The
            // 401 check comes first because the pause flag can be read only from a known device.
            if (r.auth == Route::Auth::TokenActive && !call.device->sync_enabled)
                return error_answer(403, "Syncing is paused for this computer on the website.", "sync_paused");
        }
        return r.handle(*this, call);
    }
    return error_answer(404, "Not found.", "not_found");
}

// ---- routes

void Cindral::Impl::add_api_route(std::string method, std::string pattern, Route::Auth auth, Handler fn) {
    // The API prefix is put in front here, so callers pass "/pairing/start" and the route matches
    // "/api/sync/v1/pairing/start".
    routes.push_back(Route{Host::Api, std::move(method), std::regex(std::string(API) + pattern), auth, std::move(fn)});
}

void Cindral::Impl::add_storage_route(std::string method, std::string pattern, Handler fn) {
    routes.push_back(Route{Host::Storage, std::move(method), std::regex(std::move(pattern)), Route::Auth::None, std::move(fn)});
}

void Cindral::Impl::add_routes() {
    using A = Route::Auth;
    auto api = [this](std::string method, std::string pattern, A auth, Handler fn) {
        add_api_route(std::move(method), std::move(pattern), auth, std::move(fn));
    };
    auto store = [this](std::string method, std::string pattern, Handler fn) {
        add_storage_route(std::move(method), std::move(pattern), std::move(fn));
    };
    // The device handlers read the identifier from match[1], so this pattern has to supply the
    // first capture group.
    const std::string ID = ID_PATTERN;

    // Pairing: start a request, then claim it until the website approves it.
    api("POST", "/pairing/start", A::None, [](Impl& s, Call& c) {
        auto b = body_object(c.req);
        if (!b || !all_strings(*b, {"appVersion", "deviceName", "installationId", "platform"}))
            return error_answer(400, "The connection request is incomplete.", "bad_request");
        Pairing p;
        p.id = new_uuid();
        p.code = random_hex(2) + "-" + random_hex(2);
        // Only the letters change, as digits and the dash have no upper case. The verification URL
        // and the later code lookup both use this upper-case form.
        std::transform(p.code.begin(), p.code.end(), p.code.begin(), ::toupper);
        p.secret = random_hex(24);
        p.verification_url = s.website + "/desktop/connect?code=" + p.code;
        // The deadline is fixed when the request starts, so a later change of the pairing lifetime
        // does not move it.
        p.expires_at = std::chrono::system_clock::now() + s.pairing_lifetime;
        p.device_name = (*b)["deviceName"];
        p.installation_id = (*b)["installationId"];
        p.platform = (*b)["platform"];
        p.app_version = (*b)["appVersion"];
        p.start_body = c.req.body;
        s.pairings.push_back(p);
        return json_answer(200, {{"pairingId", p.id},
                                 {"code", p.code},
                                 {"secret", p.secret},
                                 {"verificationUrl", p.verification_url},
                                 {"expiresAt", now_rfc3339(s.pairing_lifetime)}});
    });
    api("POST", "/pairing/claim", A::None, [](Impl& s, Call& c) {
        auto b = body_object(c.req);
        if (!b || !all_strings(*b, {"pairingId", "secret"}))
            return error_answer(400, "The claim is incomplete.", "bad_request");
        Pairing* p = s.find_pairing((*b)["pairingId"].get<std::string>());
        if (!p) return error_answer(404, "This connection request was not found. Start again.", "pairing_not_found");
        // The secret is checked before the deadline and the state, so a claim with the wrong one
        // gets this 403 whatever became of the request.
        if (p->secret != (*b)["secret"].get<std::string>())
            return error_answer(403, "This connection request belongs to another computer.", "pairing_forbidden");
        // The deadline applies to approved requests too: a claim at or after that moment gets 410
        // even if the website had said yes.
        if (std::chrono::system_clock::now() >= p->expires_at)
            return error_answer(410, "The connection code expired. Start again.", "pairing_expired");
        switch (p->state) {
            // Waiting and Finalizing both answer 202 and change nothing, so the client can send
            // the same claim again until the state moves on.
            case PairingState::Waiting: return json_answer(202, {{"status", "waiting"}});
            case PairingState::Finalizing: return json_answer(202, {{"status", "finalizing"}});
            case PairingState::Denied:
                return error_answer(403, "The connection request was declined on the website.", "pairing_denied");
            case PairingState::Approved: break;
        }
        // The device id is present here because approve() fills it before it sets the Approved
        // state. Setting that state in some other way would break this dereference.
        Device* d = s.find_device(*p->device_id);
        json out = {{"status", "approved"}};
        // With the switch on, the answer still says approved and carries the entitlements, but has
        // neither token nor device id, which lets a test see how a client copes.
        if (!s.approve_without_token) {
            out["token"] = d->token;
            out["deviceId"] = d->id;
        }
        out["entitlements"] = json::parse(s.entitlements_json());
        // Every claim of an approved request gets the same approval, so a client that could not
        // store the credential the first time claims it again.
        return json_answer(200, out);
    });

    // The website's approval page behind verificationUrl, for runs of the program where no test
    // can call approve_pairing: the signed-in user approves or declines the code.
    auto site = [this](std::string method, std::string pattern, std::function<Answer(Cindral::Impl&, Call&)> fn) {
        // These page routes are pushed directly because their paths are not under the API prefix
        // that add_api_route would add.
        routes.push_back(Route{Host::Api, std::move(method), std::regex(std::move(pattern)), A::None, std::move(fn)});
    };
    // Only an undecided request within its deadline counts as open. Once it is approved or
    // declined, the same code leads to the 404 page, so a form sent twice is not acted on twice.
    auto open_request = [](Impl& s, const std::string& code) -> Pairing* {
        for (auto& p : s.pairings)
            if (p.code == code && (p.state == PairingState::Waiting || p.state == PairingState::Finalizing) &&
                std::chrono::system_clock::now() < p.expires_at)
                return &p;
        return nullptr;
    };
    site("GET", "/desktop/connect", [open_request](Impl& s, Call& c) {
        Pairing* p = open_request(s, c.req.query_value("code").value_or(""));
        if (!p) return html_page(404, "Connection code not found", "<p>Start again from Cindral Desktop.</p>");
        const std::string code = html_escape(p->code);
        return html_page(200, "Connect a computer",
                         "<p>Connect <strong>" + html_escape(p->device_name) + "</strong> with code <strong>" + code +
                             "</strong>?</p><form method=\"post\" action=\"/desktop/connect\"><input type=\"hidden\" "
                             "name=\"code\" value=\"" + code + "\"><button name=\"decision\" value=\"approve\">Approve"
                             "</button> <button name=\"decision\" value=\"decline\">Decline</button></form>");
    });
    site("POST", "/desktop/connect", [open_request](Impl& s, Call& c) {
        std::string code, decision;
        std::string_view form = c.req.body;
        // Each turn takes one pair off the front. For "code=X&decision=approve" the first cut is
        // at 6 and the equals sign at 4, giving "code" and "X"; the second turn finds no
        // ampersand, takes the rest and empties the form. Decoding comes after splitting, so an
        // encoded ampersand stays inside its value. If a key is repeated, the last value wins.
        while (!form.empty()) {
            auto amp = form.find('&');
            std::string_view pair = form.substr(0, amp);
            auto eq = pair.find('=');
            std::string key = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
            if (key == "code") code = value;
            if (key == "decision") decision = value;
            form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        }
        Pairing* p = open_request(s, code);
        if (!p) return html_page(404, "Connection code not found", "<p>Start again from Cindral Desktop.</p>");
        if (decision == "decline") {
            p->state = PairingState::Denied;
            return html_page(200, "Connection declined", "<p>You can close this page.</p>");
        }
        // Any other decision leaves the request open, so the user can still choose.
        if (decision != "approve") return html_page(400, "Choose approve or decline", "");
        // Approval may add to the device list but not to the pairing list, so p is still valid for
        // the link below.
        s.approve(*p);
        return html_page(200, "Computer connected",
                         "<p><a href=\"cindral://pairing-complete?pairingId=" + p->id +
                             "\">Return to Cindral Desktop</a></p>");
    });

    // The device record.
    api("PATCH", "/devices/" + ID, A::Token, [](Impl& s, Call& c) {
        if (c.match[1] != c.device->id)
            return error_answer(403, "This credential cannot change another computer.", "forbidden");
        auto b = body_object(c.req);
        if (!b || b->empty()) return error_answer(400, "Nothing to change.", "bad_request");
        // All fields are checked before one is applied, so a body with a good name and a bad field
        // changes nothing.
        for (const auto& [k, v] : b->items()) {
            if (k == "deviceName" && v.is_string()) continue;
            if (k == "syncEnabled" && v.is_boolean()) continue;
            return error_answer(400, "Unknown or malformed field " + k + ".", "bad_request");
        }
        if (b->contains("deviceName")) c.device->name = (*b)["deviceName"];
        if (b->contains("syncEnabled")) c.device->sync_enabled = (*b)["syncEnabled"];
        return json_answer(200, {{"device", device_json(*c.device)}});
    });
    api("DELETE", "/devices/" + ID, A::Token, [](Impl& s, Call& c) {
        if (c.match[1] != c.device->id)
            return error_answer(403, "This credential cannot change another computer.", "forbidden");
        // The record is kept and only marked. This request still gets its 204, while the next one
        // with the same token fails in device_by_token with 401.
        c.device->revoked = true;
        return Answer{204, "", "", {}};
    });
    api("POST", "/devices/check-in", A::TokenActive, [](Impl& s, Call& c) {
        if (!body_object(c.req)) return error_answer(400, "The check-in is not a JSON object.", "bad_request");
        // The body is kept as the exact text received, so a test can examine what the client sent.
        // Each check-in replaces the one before.
        c.device->last_check_in = c.req.body;
        return json_answer(200, {{"ok", true}});
    });

    add_change_routes();
    add_font_routes();
    add_graphics_routes();
    add_project_routes();
    add_update_routes();

    // Storage: write-once uploads and downloads by key.
    store("PUT", "/upload/([0-9a-f]+)", [](Impl& s, Call& c) {
        // The path holds an upload slot's name, not the blob key; the slot maps it to the key, and
        // an unknown slot is refused with 403.
        auto slot = s.upload_slots.find(c.match[1].str());
        if (slot == s.upload_slots.end()) return Answer{403, "<Error>AccessDenied</Error>", "application/xml", {}};
        // The existence check applies only when the client sends If-None-Match with "*". Without
        // that header the upload replaces the bytes already under the key.
        if (c.req.header("If-None-Match") == "*" && s.blobs.count(slot->second))
            return Answer{412, "<Error>PreconditionFailed</Error>", "application/xml", {}};
        s.blobs[slot->second] = c.req.body;
        return Answer{200, "", "text/plain", {}};
    });
    // The pattern accepts slashes, since keys look like "fonts/" followed by a hash.
    store("GET", "/blob/(.+)", [](Impl& s, Call& c) {
        auto blob = s.blobs.find(c.match[1].str());
        if (blob == s.blobs.end()) return Answer{404, "<Error>NoSuchKey</Error>", "application/xml", {}};
        return Answer{200, blob->second, "application/octet-stream", {}};
    });
}

// ---- state access for tests

void Cindral::set_entitlements(Entitlements e) {
    std::lock_guard lock(impl_->mu);
    impl_->entitlements = std::move(e);
}

Entitlements Cindral::entitlements() const {
    std::lock_guard lock(impl_->mu);
    return impl_->entitlements;
}

Device Cindral::add_device(std::string name) {
    std::lock_guard lock(impl_->mu);
    // The values are positional and must follow the member order of Device, as in approve(). The
    // caller gets a copy, so later changes show only through device() or devices().
    Device d{new_uuid(), random_hex(32), std::move(name), "linux", "0.3.0", new_uuid(), true, false, std::nullopt};
    impl_->devices.push_back(d);
    return d;
}

std::optional<Device> Cindral::device(std::string_view id) const {
    std::lock_guard lock(impl_->mu);
    if (Device* d = impl_->find_device(id)) return *d;
    return std::nullopt;
}

std::vector<Device> Cindral::devices() const {
    std::lock_guard lock(impl_->mu);
    return impl_->devices;
}

// An unknown id is ignored without a sign to the caller. The flag is read on each request, so a
// pause takes effect with the next one.
void Cindral::set_sync_enabled(std::string_view device_id, bool enabled) {
    std::lock_guard lock(impl_->mu);
    if (Device* d = impl_->find_device(device_id)) d->sync_enabled = enabled;
}

void Cindral::revoke(std::string_view device_id) {
    std::lock_guard lock(impl_->mu);
    if (Device* d = impl_->find_device(device_id)) d->revoked = true;
}

std::vector<Pairing> Cindral::pairings() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pairings;
}

std::optional<Pairing> Cindral::pairing(std::string_view id) const {
    std::lock_guard lock(impl_->mu);
    if (Pairing* p = impl_->find_pairing(id)) return *p;
    return std::nullopt;
}

void Cindral::Impl::approve(Pairing& p) {
    // An existing device is reused, so approving twice neither adds a second device nor changes
    // the token that earlier claims returned.
    if (!p.device_id) {
        Device d{new_uuid(), random_hex(32), p.device_name, p.platform, p.app_version, p.installation_id, true, false, std::nullopt};
        devices.push_back(d);
        p.device_id = d.id;
    }
    p.state = PairingState::Approved;
}

bool Cindral::approve_pairing(std::string_view pairing_id) {
    std::lock_guard lock(impl_->mu);
    Pairing* p = impl_->find_pairing(pairing_id);
    if (!p) return false;
    impl_->approve(*p);
    return true;
}

bool Cindral::set_pairing_state(std::string_view pairing_id, PairingState state) {
    // Approval needs a device as well as a state, so it goes through approve_pairing. That call
    // comes before the lock below because it takes the same lock itself.
    if (state == PairingState::Approved) return approve_pairing(pairing_id);
    std::lock_guard lock(impl_->mu);
    Pairing* p = impl_->find_pairing(pairing_id);
    if (!p) return false;
    p->state = state;
    return true;
}

void Cindral::set_approve_without_token(bool on) {
    std::lock_guard lock(impl_->mu);
    // The switch is read when a claim arrives, so it also affects requests approved earlier.
    impl_->approve_without_token = on;
}

void Cindral::set_pairing_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(impl_->mu);
    impl_->pairing_lifetime = lifetime;
}

Font Cindral::add_font(std::string file_name, std::string bytes, std::string format) {
    std::lock_guard lock(impl_->mu);
    auto& s = *impl_;
    // The hash and the size are taken here, before the bytes are moved into the blob store on the
    // next line. The blob key is the hash, so fonts with equal contents share one blob.
    Font f{new_uuid(), sha256_hex(bytes), std::move(file_name), bytes.size(), std::move(format), true, {}};
    s.blobs["fonts/" + f.sha256] = std::move(bytes);
    s.add_font_record(f);
    // The record, the catalog version and the change entry are updated under one lock, so a
    // request sees either all three or none.
    ++s.catalog_version;
    s.append_change("fonts", f.id, "upsert", f.sha256);
    return f;
}

std::vector<Font> Cindral::fonts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->fonts;
}

bool Cindral::remove_font(std::string_view id) {
    std::lock_guard lock(impl_->mu);
    auto& s = *impl_;
    Font* f = s.find_font(id);
    if (!f) return false;
    // The change entry is written first because it reads the id and hash through f, which must not
    // be used once the record is erased.
    s.append_change("fonts", f->id, "delete", f->sha256);
    s.erase_font_record(f);
    ++s.catalog_version;
    return true;
}

void Cindral::set_font_removal_deferred(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->font_removal_deferred = on;
}

std::optional<std::string> Cindral::font_bytes(std::string_view id) const {
    std::lock_guard lock(impl_->mu);
    Font* f = impl_->find_font(id);
    if (!f) return std::nullopt;
    // The lookup goes from id to record to hash to blob, so nothing comes back if either the
    // record or its bytes are absent.
    auto blob = impl_->blobs.find("fonts/" + f->sha256);
    if (blob == impl_->blobs.end()) return std::nullopt;
    return blob->second;
}

std::string Cindral::snapshot() const {
    std::lock_guard lock(impl_->mu);
    return impl_->font_snapshot();
}

void Cindral::set_snapshot_prefix(std::string prefix) {
    std::lock_guard lock(impl_->mu);
    // Both the font and the graphics snapshot names change at once, with no version step and no
    // change entry.
    impl_->snapshot_prefix = std::move(prefix);
}

void Cindral::set_page_size_limit(std::size_t n) {
    std::lock_guard lock(impl_->mu);
    // A limit of 0 is stored as 1.
    impl_->page_limit = std::max<std::size_t>(n, 1);
}

void Cindral::set_endless_pages(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->endless_pages = on;
}

Graphic Cindral::add_graphic(std::string name, std::string collection, std::string bytes) {
    std::lock_guard lock(impl_->mu);
    auto& s = *impl_;
    // Braced initialisers run from left to right, so the hash is computed before the bytes are
    // moved away. Swapping the last two would hash a moved-from string.
    Graphic g{new_uuid(), std::move(name), std::move(collection), sha256_hex(bytes), std::move(bytes)};
    s.graphics.push_back(g);
    ++s.graphics_version;
    s.append_change("graphics", g.id, "upsert", g.sha256);
    return g;
}

std::vector<Graphic> Cindral::graphics() const {
    std::lock_guard lock(impl_->mu);
    return impl_->graphics;
}

Project Cindral::add_project(std::string slug, std::string title, std::vector<ProjectFile> files) {
    std::lock_guard lock(impl_->mu);
    auto& s = *impl_;
    Project p{new_uuid(), std::move(slug), std::move(title), std::move(files)};
    for (auto& f : p.files) {
        // A file that brings its own id keeps it, so a test can choose the blob key. Files with
        // the same id share a key, and the last one's bytes remain there.
        if (f.id.empty()) f.id = new_uuid();
        s.blobs["projects/" + f.id] = f.bytes;
    }
    s.projects.push_back(p);
    s.append_change("projects", p.id, "upsert");
    return p;
}

std::vector<Project> Cindral::projects() const {
    std::lock_guard lock(impl_->mu);
    return impl_->projects;
}

Change Cindral::add_change(std::string kind, std::string id, std::string op, std::optional<std::string> sha256) {
    std::lock_guard lock(impl_->mu);
    // Only the feed entry is added; no font, graphic or project is touched, so a test can announce
    // a change that the account state does not reflect.
    return impl_->append_change(std::move(kind), std::move(id), std::move(op), std::move(sha256));
}

std::vector<Change> Cindral::changes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->changes;
}

void Cindral::set_feed_resync(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->feed_resync = on;
}

void Cindral::set_feed_available(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->feed_available = on;
}

std::optional<std::string> Cindral::blob(std::string_view key) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->blobs.find(std::string(key));
    if (it == impl_->blobs.end()) return std::nullopt;
    return it->second;
}

void Cindral::put_blob(std::string key, std::string bytes) {
    std::lock_guard lock(impl_->mu);
    // This writes straight to the store, without an upload slot or an existence check, and
    // replaces what the key held.
    impl_->blobs[std::move(key)] = std::move(bytes);
}

std::string Cindral::blob_url(std::string_view key) const {
    std::lock_guard lock(impl_->mu);
    return impl_->blob_url(key);
}

}  // namespace fake
