// Scanning and uploading: each font the user wants online is registered and, when the server
// asks for it, sent to storage under the write-once protocol.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/logging.h"
#include "sync/fonts.h"
#include "sync/sync_run.h"
#include "util/files.h"
#include "util/hashing.h"
#include "util/os_error.h"

namespace sync_engine {

namespace {

constexpr std::string_view PROTOCOL = "write-once-v1";
constexpr std::size_t MAX_RATE_LIMIT_WAITS = 30;
constexpr std::string_view RATE_LIMIT_WAITING = "Cindral limits how fast fonts upload. Resuming shortly.";
constexpr std::string_view IMPORT_PAUSED =
    "Cindral paused this large import. The remaining fonts will continue during the next automatic sync.";

std::string_view content_type(std::string_view format) {
    if (format == "otf") return "font/otf";
    if (format == "ttf") return "font/ttf";
    return "font/collection";
}

nlohmann::json register_body(const fonts::LocalFont& font) {
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return nlohmann::json{{"familyName", text_or_null(font.family_name)},
                          {"fileName", font.file_name},
                          {"format", font.format},
                          {"fullName", text_or_null(font.full_name)},
                          {"postscriptName", text_or_null(font.postscript_name)},
                          {"sha256", font.sha256},
                          {"sizeBytes", font.size_bytes},
                          {"styleName", text_or_null(font.style_name)},
                          {"uploadProtocol", PROTOCOL}};
}

// Registers one font and sends its bytes when the server asks for them. Answers whether bytes
// were sent.
Result<bool> register_and_transfer(RunState& run, const fonts::LocalFont& font, std::uint64_t limit) {
    auto reply = run.client.post<api::RegisterFontResponse>(api::paths::fonts(), register_body(font));
    if (!reply) return util::err(std::move(reply).error());
    if (!reply->upload_required) return false;

    const auto& headers = reply->upload_headers;
    bool precondition = headers && headers->count("If-None-Match") && headers->at("If-None-Match") == "*";
    if (reply->upload_protocol != std::string(PROTOCOL) || !precondition)
        return util::err(local("The server requires an update before this font can be uploaded safely."));
    if (!reply->upload_url) return util::err(local("Cindral did not provide a font upload URL."));

    // The store keeps the first bytes it gets under this hash for good, so only bytes that match
    // the scanned hash may go: one byte over the limit is enough to see that the file grew.
    auto bytes = util::read_whole_file(font.path, limit + 1);  // one byte more shows growth
    if (!bytes) return util::err(local(bytes.error()));
    if (util::sha256_hex(*bytes) != font.sha256)
        return util::err(local("The file changed after it was scanned; it will be uploaded at the next sync."));

    api::Request put;
    put.method = api::Method::Put;
    put.url = *reply->upload_url;
    put.headers = {{"if-none-match", "*"}, {"content-type", std::string(content_type(font.format))}};
    put.body = std::move(bytes).value();
    put.has_body = true;
    auto sent = run.client.http().send(put, api::MAX_ERROR_BODY);
    if (!sent) return util::err(error::AppError::from_transport(sent.error().failure));
    // 412: the object exists already; write-once means those are the same bytes.
    if ((sent->status < 200 || sent->status > 299) && sent->status != 412)
        return util::err(api::response_error(error::ErrorOrigin::Transfer, *sent));

    auto done = run.client.post<api::AnyJson>(api::paths::font_complete(reply->font.id), nlohmann::json::object());
    if (!done) return util::err(std::move(done).error());
    return true;
}

FontProgress progress_of(const fonts::LocalFont& font, FontStatus status, std::optional<std::string> message = {},
                         std::optional<std::uint64_t> resume = {}) {
    return FontProgress{font.sha256, font.file_name, status, std::move(message), resume};
}

enum class Step { NextFont, LeaveLoop };

// One chosen font, through its rate-limit waits. Sets `stop` when the run must end.
Result<Step> upload_one(RunState& run, const fonts::LocalFont& font, std::uint64_t limit,
                        std::size_t& waits, std::optional<error::AppError>& stop) {
    using config::FontOperation;
    if (font.size_bytes > limit) {
        std::string message =
            fmt::format("{} is larger than the {} MB per-file limit.", font.file_name, limit_in_mb(limit));
        run.emit.font(progress_of(font, FontStatus::Failed, message));
        run.events.fail(FontOperation::Upload, font.file_name, message);
        ++run.report.skipped;
        ++run.report.failed;
        return Step::NextFont;
    }
    for (;;) {
        run.emit.font(progress_of(font, FontStatus::Uploading));
        auto attempt = register_and_transfer(run, font, limit);
        if (attempt) {
            // On disk before the next font starts: after a kill, the next run must not send
            // again a font the user may since have deleted online.
            if (auto recorded = config::note_upload(run.device_id, font.sha256); !recorded)
                return util::err(local(recorded.error()));
            run.emit.font(progress_of(font, FontStatus::Uploaded));
            run.events.ok(FontOperation::Upload, font.file_name);
            if (*attempt) ++run.report.uploaded;
            else ++run.report.skipped;
            return Step::NextFont;
        }
        const error::AppError& e = attempt.error();
        if (is_revoked_credential(e) || e.is_sync_paused()) {
            run.emit.font(progress_of(font, FontStatus::Failed, e.message));
            stop = e;
            return Step::LeaveLoop;
        }
        if (e.is_plan_limit()) {
            run.emit.font(progress_of(font, FontStatus::Failed, e.message));
            run.notice = e.message;
            return Step::LeaveLoop;
        }
        if (e.is_rate_limited() && waits < MAX_RATE_LIMIT_WAITS) {
            auto wait = std::min<std::chrono::seconds>(e.retry_after.value_or(std::chrono::seconds(30)),
                                                       std::chrono::seconds(90));
            logging::info("sync", fmt::format("Upload rate limit reached; resuming in {}s.", wait.count()));
            run.emit.font(progress_of(font, FontStatus::Waiting, std::string(RATE_LIMIT_WAITING),
                                      static_cast<std::uint64_t>(wait.count())));
            sleep_for(wait);
            ++waits;
            continue;
        }
        if (e.is_rate_limited()) {
            run.emit.font(progress_of(font, FontStatus::Failed, e.message));
            run.notice = std::string(IMPORT_PAUSED);
            return Step::LeaveLoop;
        }
        run.emit.font(progress_of(font, FontStatus::Failed, e.message));
        run.notice = fmt::format("{}: {}", font.file_name, e.message);
        run.events.fail(FontOperation::Upload, font.file_name, e.message);
        ++run.report.skipped;
        ++run.report.failed;
        return Step::NextFont;
    }
}

}  // namespace

util::Status<error::AppError> upload_phase(RunState& run) {
    run.emit.progress("scanning", 0, 0);
    auto scanned = fonts::scan_fonts(false);
    if (!scanned) return util::err(local(scanned.error()));
    run.report.scanned = scanned->size();

    std::optional<error::AppError> stop;
    const std::uint64_t limit = font_limit(run.config.entitlements.max_font_file_bytes);
    std::vector<const fonts::LocalFont*> chosen;
    for (const auto& font : *scanned)
        if (run.config.wants_upload(font.sha256)) chosen.push_back(&font);
    std::size_t waits = 0;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        run.emit.progress("uploading", k, chosen.size());
        auto step = upload_one(run, *chosen[k], limit, waits, stop);
        if (!step) return util::err(std::move(step).error());
        if (*step == Step::LeaveLoop) break;
    }

    if (auto flushed = apply_events(run.device_id, run.events); !flushed) return util::err(local(flushed.error()));
    // Folded by the events' save when it wrote config.json; else written here, once per phase.
    if (auto folded = config::fold_noted_uploads(); !folded) return util::err(local(folded.error()));
    if (stop) return util::err(std::move(*stop));
    return {};
}

}  // namespace sync_engine
