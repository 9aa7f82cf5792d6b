// The reply records of the api module, read by the strict JSON rules of util::json: one value,
// an object, unknown keys skipped, a known key twice refused, required keys present and not null.
#include <nlohmann/json.hpp>

#include "account/api.h"

namespace api {

namespace json = util::json;

namespace {

// A UUID key, kept as lower-case hyphenated text.
std::string uuid(const json::Field& f) { return json::as_uuid(f); }

}  // namespace

// Takes a field rather than a body because a font never comes as a reply of its own: the manifest
// reads one for each array element, the register reply one under "font". The return type has no
// room for an error, so a refused key has to surface through the json::read call that surrounds
// it.
RemoteFont RemoteFont::from_json(const json::Field& f) {
    json::Object o(f);
    RemoteFont r;
    r.id = uuid(o.require("id"));
    r.sha256 = json::as_text(o.require("sha256"));
    r.file_name = json::as_text(o.require("fileName"));
    r.size_bytes = json::as_count(o.require("sizeBytes"));
    return r;
}

util::Result<PairingStartResponse> PairingStartResponse::read(std::string_view body) {
    return json::read<PairingStartResponse>(body, [](const json::Field& root) {
        json::Object o(root);
        PairingStartResponse r;
        r.pairing_id = uuid(o.require("pairingId"));
        r.code = json::as_text(o.require("code"));
        r.secret = json::as_text(o.require("secret"));
        r.verification_url = json::as_text(o.require("verificationUrl"));
        r.expires_at = json::as_time(o.require("expiresAt"));
        return r;
    });
}

// Only "status" is required. A reply that says "approved" without a token or device id still reads
// well here; poll_pairing_once tests both before it stores anything.
util::Result<PairingClaimResponse> PairingClaimResponse::read(std::string_view body) {
    return json::read<PairingClaimResponse>(body, [](const json::Field& root) {
        json::Object o(root);
        PairingClaimResponse r;
        r.status = json::as_text(o.require("status"));
        r.token = o.optional("token", json::as_text);
        r.device_id = o.optional("deviceId", uuid);
        r.entitlements = o.optional("entitlements", config::read_entitlements);
        return r;
    });
}

util::Result<FontManifestResponse> FontManifestResponse::read(std::string_view body) {
    return json::read<FontManifestResponse>(body, [](const json::Field& root) {
        json::Object o(root);
        FontManifestResponse r;
        // One unreadable font refuses the whole page instead of being skipped, so a shortened list
        // is not taken for the full one.
        for (const auto& font : json::as_array(o.require("fonts"))) r.fonts.push_back(RemoteFont::from_json(font));
        r.entitlements = config::read_entitlements(o.require("entitlements"));
        r.snapshot = json::as_text(o.require("snapshot"));
        // The cursor must be a UUID when present, while the snapshot is kept as whatever text the
        // server sent.
        r.next_cursor = o.optional("nextCursor", uuid);
        r.complete = json::as_flag(o.require("complete"));
        return r;
    });
}

util::Result<RegisterFontResponse> RegisterFontResponse::read(std::string_view body) {
    return json::read<RegisterFontResponse>(body, [](const json::Field& root) {
        json::Object o(root);
        RegisterFontResponse r;
        r.font = RemoteFont::from_json(o.require("font"));
        r.upload_required = json::as_flag(o.require("uploadRequired"));
        // Not tied to the flag above: a reply with "uploadRequired" true and no "uploadUrl" is
        // accepted, so the caller has to test the optional before using it.
        r.upload_url = o.optional("uploadUrl", json::as_text);
        r.upload_protocol = o.optional("uploadProtocol", json::as_text);
        // A missing key gives nullopt, an empty object an empty map. The map sorts by name, so the
        // order in which the server listed the headers is not kept.
        r.upload_headers = o.optional("uploadHeaders", [](const json::Field& f) {
            std::map<std::string, std::string> headers;
            for (const auto& [name, value] : json::as_object(f).members()) headers[name] = json::as_text(value);
            return headers;
        });
        return r;
    });
}

// Serves both the font download and the project file endpoint. The address is kept as plain text
// and not examined here.
util::Result<DownloadResponse> DownloadResponse::read(std::string_view body) {
    return json::read<DownloadResponse>(body, [](const json::Field& root) {
        json::Object o(root);
        return DownloadResponse{json::as_text(o.require("downloadUrl"))};
    });
}

}  // namespace api
