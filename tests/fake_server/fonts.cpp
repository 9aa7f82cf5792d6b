// The fake service's font catalog. Routes run under the service's lock.
#include <nlohmann/json.hpp>

#include <regex>

#include "fake_server/impl.h"

namespace fake {

using json = nlohmann::ordered_json;

// Serves the font catalog and keeps its records, and sorts logged requests into kinds for
// counting. A new font takes three steps: registering creates a pending record and an upload slot,
// the client sends the bytes to storage, and complete checks them and makes the font visible.
// Records live in the fonts vector, with font_at mapping each hash to a position and
// uploaded_fonts counting the visible ones. The record helpers keep these three in step, so
// changes to the vector or the uploaded flag should go through them.
void Cindral::Impl::add_font_routes() {
    using A = Route::Auth;
    auto api = [this](std::string method, std::string pattern, A auth, Handler fn) {
        add_api_route(std::move(method), std::move(pattern), auth, std::move(fn));
    };
    const std::string ID = ID_PATTERN;

    // The font catalog.
    api("GET", "/fonts", A::TokenActive, [](Impl& s, Call& c) {
        std::vector<Font> listed;
        // Pending fonts stay out of the listing until complete has marked them.
        for (const auto& f : s.fonts)
            if (f.uploaded) listed.push_back(f);
        return page_of(c.req, listed, s.font_snapshot(), s.page_limit, "fonts",
                       json{{"entitlements", json::parse(s.entitlements_json())}}, font_json, s.endless_pages);
    });
    api("POST", "/fonts", A::TokenActive, [](Impl& s, Call& c) {
        auto b = body_object(c.req);
        // A missing sizeBytes reads as null and a negative or fractional one is not unsigned, so
        // each of them gets the 400 and the conversion to uint64 below is exact.
        if (!b || !all_strings(*b, {"sha256", "fileName", "format", "uploadProtocol"}) || !(*b)["sizeBytes"].is_number_unsigned())
            return error_answer(400, "The font registration is incomplete.", "bad_request");
        // The count goes up for each well-formed registration, before the size and plan checks.
        // With a burst of 2, the counter is 0 and 1 for the two that pass and 2 for the third,
        // which is refused and starts the count over.
        if (s.register_burst && s.registers_in_burst++ >= *s.register_burst) {
            s.registers_in_burst = 0;
            Answer refused = error_answer(429, "Too many font uploads. Try again shortly.", "rate_limited");
            if (!s.register_retry_after.empty()) refused.headers.emplace_back("Retry-After", s.register_retry_after);
            return refused;
        }
        std::string sha = (*b)["sha256"];
        std::uint64_t size = (*b)["sizeBytes"];
        if (size > s.entitlements.max_font_file_bytes)
            return error_answer(413, "This font is larger than your plan supports.", "font_too_large");
        // The hash identifies a font: bytes already in the catalog need no upload, whatever file
        // name comes with them.
        Font* known = s.find_font_by_sha(sha);
        if (known && known->uploaded)
            return json_answer(200, {{"font", font_json(*known)}, {"uploadRequired", false}});
        if (!known) {
            // Only fonts whose bytes have arrived count against the plan; pending records do not.
            if (static_cast<std::uint64_t>(s.uploaded_fonts) >= s.entitlements.max_fonts)
                return error_answer(403, "Your plan supports up to " + std::to_string(s.entitlements.max_fonts) + " fonts.",
                                    "font_limit");
            known = &s.add_font_record(
                Font{new_uuid(), sha, (*b)["fileName"], size, (*b)["format"], false, b->value("familyName", "")});
        }
        // A record left pending by a failed upload also gets here, so registering again gives a
        // new slot for the same font id. The slot stands for the storage key, and If-None-Match
        // "*" asks that an existing object not be overwritten.
        std::string slot = random_hex(16);
        s.upload_slots[slot] = "fonts/" + sha;
        return json_answer(200, {{"font", font_json(*known)},
                                 {"uploadRequired", true},
                                 {"uploadUrl", s.storage_base() + "/upload/" + slot},
                                 {"uploadProtocol", "write-once-v1"},
                                 {"uploadHeaders", {{"If-None-Match", "*"}}}});
    });
    api("POST", "/fonts/" + ID + "/complete", A::TokenActive, [](Impl& s, Call& c) {
        Font* f = s.find_font(c.match[1].str());
        if (!f) return error_answer(404, "This font is not in the catalog.", "not_found");
        auto blob = s.blobs.find("fonts/" + f->sha256);
        // Absent bytes and bytes of another length than registered get the same answer, and the
        // record stays pending.
        if (blob == s.blobs.end() || blob->second.size() != f->size_bytes)
            return error_answer(409, "The font's bytes have not arrived.", "upload_missing");
        // A repeated complete answers 200 again but adds no second feed entry and leaves the
        // version alone.
        if (!f->uploaded) {
            s.mark_font_uploaded(*f);
            ++s.catalog_version;
            s.append_change("fonts", f->id, "upsert", f->sha256);
        }
        return json_answer(200, {{"font", font_json(*f)}});
    });
    api("GET", "/fonts/" + ID + "/download", A::TokenActive, [](Impl& s, Call& c) {
        Font* f = s.find_font(c.match[1].str());
        if (!f || !f->uploaded) return error_answer(404, "This font is not in the catalog.", "not_found");
        return json_answer(200, {{"downloadUrl", s.blob_url("fonts/" + f->sha256)}});
    });
    api("DELETE", "/fonts/" + ID, A::TokenActive, [](Impl& s, Call& c) {
        Font* f = s.find_font(c.match[1].str());
        if (!f) return error_answer(404, "This font is not in the catalog.", "not_found");
        // Recorded before the erase, because f points into the fonts vector and would afterwards
        // refer to the next font or past the end.
        s.append_change("fonts", f->id, "delete", f->sha256);
        s.erase_font_record(f);
        ++s.catalog_version;
        if (s.font_removal_deferred)
            return json_answer(202, {{"pendingCleanup", true},
                                     {"message", "Cindral is removing this font; it leaves your other computers at their next sync."}});
        return json_answer(200, {{"pendingCleanup", false}, {"message", nullptr}});
    });
}

// The pointer is good only until a font is added or erased, as either can move the vector's
// elements.
Font* Cindral::Impl::find_font_by_sha(const std::string& sha256) {
    auto at = font_at.find(sha256);
    return at == font_at.end() ? nullptr : &fonts[at->second];
}

Font& Cindral::Impl::add_font_record(Font f) {
    // The size before the append is the position the new record gets: with 3 fonts it is index 3.
    // For a hash already indexed, try_emplace keeps the first position. This has to run before f
    // is moved from.
    font_at.try_emplace(f.sha256, fonts.size());
    if (f.uploaded) ++uploaded_fonts;
    return fonts.emplace_back(std::move(f));
}

// f must point into fonts itself, not at a copy, since its position comes from pointer
// subtraction. The flag is read first because the erase overwrites or destroys that element.
void Cindral::Impl::erase_font_record(const Font* f) {
    if (f->uploaded) --uploaded_fonts;
    fonts.erase(fonts.begin() + (f - fonts.data()));
    // The fonts after it moved up by one; removals are rare enough to index afresh.
    font_at.clear();
    for (std::size_t i = 0; i < fonts.size(); ++i) font_at.try_emplace(fonts[i].sha256, i);
}

// Changes flag and counter together; a second call for the same font does not count it twice.
void Cindral::Impl::mark_font_uploaded(Font& f) {
    if (!f.uploaded) ++uploaded_fonts;
    f.uploaded = true;
}

namespace {

// The kind of one logged request, for counting.
std::string request_kind(const LoggedRequest& r) {
    static const std::regex font_action("/api/sync/v1/fonts/[0-9a-fA-F-]{36}(/complete|/download)?");
    if (r.host == Host::Storage) {
        if (r.method == "PUT" && r.path.rfind("/upload/", 0) == 0) return "storage.upload";
        if (r.method == "GET" && r.path.rfind("/blob/", 0) == 0) return "storage.download";
    } else if (r.path == "/api/sync/v1/fonts") {
        if (r.method == "GET") return "fonts.page";
        if (r.method == "POST") return "fonts.register";
    } else if (r.path == "/api/sync/v1/devices/check-in" && r.method == "POST") {
        return "devices.check-in";
    } else if (std::smatch m; std::regex_match(r.path, m, font_action)) {
        if (m[1] == "/complete" && r.method == "POST") return "fonts.complete";
        if (m[1] == "/download" && r.method == "GET") return "fonts.download";
        // Without a suffix the optional group is unmatched and has length 0, so this is a plain
        // font path.
        if (m[1].length() == 0 && r.method == "DELETE") return "fonts.delete";
    }
    // Known paths with another method also end up here, such as a GET on a single font's path.
    return r.method + " " + r.path;
}

}  // namespace

// Setting a limit also restarts the count, so the next registrations get the full burst.
void Cindral::set_register_rate_limit(std::optional<std::size_t> burst, std::string retry_after) {
    std::lock_guard lock(impl_->mu);
    impl_->register_burst = burst;
    impl_->register_retry_after = std::move(retry_after);
    impl_->registers_in_burst = 0;
}

std::map<std::string, std::size_t> Cindral::request_counts() const {
    std::map<std::string, std::size_t> counts;
    // Works on the copy of the log that requests() returns, so requests that arrive meanwhile are
    // not counted.
    for (const auto& r : requests()) ++counts[request_kind(r)];
    return counts;
}

}  // namespace fake
