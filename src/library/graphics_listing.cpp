// The reply records of the graphics endpoints; a listing page is read event by event.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "library/graphics.h"
#include "util/hashing.h"
#include "util/uuid.h"

namespace graphics {

namespace json = util::json;

namespace {

// Turns the reply bodies of the graphics endpoints into records and refuses those that break the
// expected shape. A single graphic is read through the field helpers of util::json. A listing page
// goes through a SAX reader instead: the parser calls one handler per event, the handler checks it
// against the reader's current place, and a false return stops the parse with the message kept.
// Finished records are appended to the response and fed to a digest in the same order. Both ways
// hold hashes to the same 64-digit rule.
bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string read_sha256(const json::Field& f) {
    std::string s = json::as_text(f);
    if (!is_sha256_hex(s)) f.fail("expected 64 lower-case hex digits");
    return s;
}

}  // namespace

// Reads the four fields for the single-graphic reply. PageReader fills the same record by its own
// code, so a field added here needs its key, its required check and its place in the digest there
// too.
RemoteGraphic RemoteGraphic::from_json(const json::Field& f) {
    json::Object o = json::as_object(f);
    RemoteGraphic r;
    r.id = json::as_uuid(o.require("id"));
    r.sha256 = read_sha256(o.require("sha256"));
    r.name = json::as_text(o.require("name"));
    r.collection = json::as_text(o.require("collection"));
    return r;
}

namespace {

// A UUID already spelled as parse_uuid spells it (lower-case, hyphenated) is kept without a copy.
bool canonical_uuid(std::string_view s) {
    // The groups are 8, 4, 4, 4 and 12 digits long, which puts the hyphens at 8, 13, 18 and 23 and
    // makes 36 characters.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Moves from v only when it is already canonical. On failure v is left whole, and the callers
// quote it in their message.
std::optional<std::string> take_uuid(std::string& v) {
    if (canonical_uuid(v)) return std::move(v);
    return util::parse_uuid(v);
}

// Reads a listing page straight into records, event by event, under the rules of util::json::read:
// no byte-order mark, at most kMaxDepth levels, a known key given twice refused, unknown keys
// skipped whatever their value, each known value of exactly its type.
class PageReader {
public:
    using Json = nlohmann::json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Expects an empty response: the size of out.graphics serves as the index of the record being
    // read in error messages.
    explicit PageReader(GraphicsManifestResponse& out) : out_(out) {}

    bool null() { return scalar("null"); }
    bool boolean(bool v) {
        // Only the value of "complete" may be a boolean; elsewhere scalar decides between skipping
        // it and a wrong type.
        if (skipping() || where_ != Where::RootValue || key_ != RootKey::Complete) return scalar(v ? "boolean `true`" : "boolean `false`");
        out_.complete = v;
        return root_value_done();
    }
    // No known key takes a number, so the number handlers only pass on a description for the error
    // text.
    bool number_integer(number_integer_t v) { return scalar(fmt::format("integer `{}`", v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(fmt::format("integer `{}`", v)); }
    bool number_float(number_float_t, const string_t& text) { return scalar(fmt::format("floating point `{}`", text)); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool string(string_t& v) {
        // Must come first: inside a skipped container where_ and key_ still describe the unknown
        // key outside it.
        if (skipping()) return true;
        if (where_ == Where::RootValue) {
            if (key_ == RootKey::Snapshot) {
                out_.snapshot = std::move(v);
                return root_value_done();
            }
            if (key_ == RootKey::NextCursor) {
                auto id = take_uuid(v);
                if (!id) return fail(fmt::format("invalid UUID string {} at `nextCursor`", Json(v).dump()));
                out_.next_cursor = std::move(*id);
                return root_value_done();
            }
        }
        if (where_ == Where::GraphicValue && field_ != Field::Other) {
            switch (field_) {
                case Field::Id: {
                    auto id = take_uuid(v);
                    if (!id) return fail(fmt::format("invalid UUID string {} at `{}`", Json(v).dump(), field_path()));
                    graphic_.id = std::move(*id);
                    break;
                }
                case Field::Sha256:
                    if (!is_sha256_hex(v)) return fail(fmt::format("expected 64 lower-case hex digits at `{}`", field_path()));
                    graphic_.sha256 = std::move(v);
                    break;
                case Field::Name: graphic_.name = std::move(v); break;
                case Field::Collection: graphic_.collection = std::move(v); break;
                case Field::Other: break;
            }
            // The value is stored; the next event is another key of this graphic or its end.
            where_ = Where::Graphic;
            return true;
        }
        return scalar("string");
    }

    bool start_object(std::size_t) {
        // Counted before the skip test, so the depth limit also holds inside skipped values and
        // each end event has an opening to undo.
        if (!open()) return false;
        if (skipping()) return true;
        switch (where_) {
            case Where::Start: where_ = Where::Root; return true;
            case Where::Graphics:
                // The record was moved from when the last graphic ended, and its seen bits would
                // make this one's first "id" look like a duplicate.
                graphic_ = RemoteGraphic{};
                fields_seen_ = 0;
                where_ = Where::Graphic;
                return true;
            default: return container("map");
        }
    }
    bool start_array(std::size_t) {
        if (!open()) return false;
        if (skipping()) return true;
        // The only array a page may hold under a known key; any other is skipped or refused by
        // container.
        if (where_ == Where::RootValue && key_ == RootKey::Graphics) {
            where_ = Where::Graphics;
            out_.graphics.reserve(PAGE_SIZE);
            return true;
        }
        return container("sequence");
    }
    bool key(string_t& k) {
        if (skipping()) return true;
        if (where_ == Where::Root) {
            static constexpr std::pair<std::string_view, RootKey> KEYS[] = {{"graphics", RootKey::Graphics},
                                                                            {"nextCursor", RootKey::NextCursor},
                                                                            {"snapshot", RootKey::Snapshot},
                                                                            {"complete", RootKey::Complete}};
            key_ = RootKey::Other;
            for (const auto& [name, which] : KEYS)
                if (k == name) key_ = which;
            // Only known keys are tracked, so an unknown key may repeat. "snapshot" is number 2
            // and sets bit 4; a second one finds that bit set and is refused.
            if (key_ != RootKey::Other && !first_time(root_seen_, static_cast<unsigned>(key_)))
                return fail(fmt::format("duplicate field `{}`", k));
            where_ = Where::RootValue;
            return true;
        }
        // Where::Graphic
        static constexpr std::pair<std::string_view, Field> FIELDS[] = {
            {"id", Field::Id}, {"sha256", Field::Sha256}, {"name", Field::Name}, {"collection", Field::Collection}};
        field_ = Field::Other;
        for (const auto& [name, which] : FIELDS)
            if (k == name) field_ = which;
        if (field_ != Field::Other && !first_time(fields_seen_, static_cast<unsigned>(field_)))
            return fail(fmt::format("duplicate field `{}` at `graphics[{}]`", k, out_.graphics.size()));
        // Moved last, since the comparisons and the duplicate message still need k. It is kept to
        // name the field in later errors.
        key_text_ = std::move(k);
        where_ = Where::GraphicValue;
        return true;
    }
    bool end_object() {
        // After this, depth_ is the depth of the enclosing container, which is what end_skipped
        // compares with.
        --depth_;
        if (skip_from_ > 0) return end_skipped();
        if (where_ == Where::Graphic) {
            // Checked at the end of the object because keys may come in any order.
            for (auto [which, name] : {std::pair{Field::Id, "id"}, {Field::Sha256, "sha256"}, {Field::Name, "name"},
                                       {Field::Collection, "collection"}})
                if (!(fields_seen_ & (1u << static_cast<unsigned>(which))))
                    return fail(fmt::format("missing field `{}` at `graphics[{}]`", name, out_.graphics.size()));
            // Must run before the move on the next line, which empties the record.
            note_in_digest(graphic_);
            out_.graphics.push_back(std::move(graphic_));
            where_ = Where::Graphics;
            return true;
        }
        // Where::Root
        for (auto [which, name] : {std::pair{RootKey::Graphics, "graphics"}, {RootKey::Snapshot, "snapshot"},
                                   {RootKey::Complete, "complete"}})
            if (!(root_seen_ & (1u << static_cast<unsigned>(which))))
                return fail(fmt::format("missing field `{}`", name));
        where_ = Where::Done;
        return true;
    }
    bool end_array() {
        --depth_;
        if (skip_from_ > 0) return end_skipped();
        return root_value_done();  // the end of "graphics"
    }
    // Drops the library's own prefix: "[json.exception.parse_error.101] parse error at" becomes
    // "parse error at". A message without that prefix is kept whole.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        return fail(what);
    }

    const std::string& error() const { return error_; }
    // The digest of the records read, in order.
    std::string digest() { return digest_.hex(); }

private:
    // The place in the page, which decides what the next event may be. Root and RootValue
    // alternate between key and value, as do Graphic and GraphicValue; Graphics lies between two
    // records. Skipping leaves it untouched.
    enum class Where { Start, Root, RootValue, Graphics, Graphic, GraphicValue, Done };
    enum class RootKey : unsigned { Graphics, NextCursor, Snapshot, Complete, Other };
    enum class Field : unsigned { Id, Sha256, Name, Collection, Other };

    // Tests and sets one bit. The enumerators' numbers are the bit positions, so Other, which has
    // no bit of its own to track, is kept out by the callers.
    static bool first_time(unsigned& seen, unsigned bit) {
        if (seen & (1u << bit)) return false;
        seen |= 1u << bit;
        return true;
    }
    bool skipping() const { return skip_from_ > 0; }
    std::string field_path() const { return fmt::format("graphics[{}].{}", out_.graphics.size(), key_text_); }
    std::string value_path() const {
        switch (where_) {
            case Where::RootValue:
                return std::string(key_ == RootKey::Graphics ? "graphics" : key_ == RootKey::Snapshot ? "snapshot"
                                                            : key_ == RootKey::NextCursor ? "nextCursor"
                                                                                          : "complete");
            case Where::Graphics: return fmt::format("graphics[{}]", out_.graphics.size());
            case Where::GraphicValue: return field_path();
            default: return std::string();
        }
    }
    // The false it returns is passed up through the handler to the parser, which stops there.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool wrong_type(std::string_view what) {
        std::string_view expected;
        switch (where_) {
            case Where::Start: expected = "a map"; break;
            case Where::Graphics: expected = "a map"; break;
            case Where::GraphicValue: expected = "a string"; break;
            default:
                // Only a value of the page object gets here, so the key alone tells which type was
                // expected.
                expected = key_ == RootKey::Graphics ? "a sequence" : key_ == RootKey::Complete ? "a boolean" : "a string";
        }
        const std::string path = value_path();
        return fail(path.empty() ? fmt::format("invalid type: {}, expected {}", what, expected)
                                 : fmt::format("invalid type: {}, expected {} at `{}`", what, expected, path));
    }
    // A scalar outside a skipped value: fine for an unknown key or a null cursor, else a wrong type.
    bool scalar(std::string_view what) {
        if (skipping()) return true;
        if (where_ == Where::RootValue && key_ == RootKey::Other) return root_value_done();
        // null leaves next_cursor unset. The comparison is with the event's description, so a JSON
        // string "null" does not match: it arrives as "string".
        if (where_ == Where::RootValue && key_ == RootKey::NextCursor && what == "null") return root_value_done();
        if (where_ == Where::GraphicValue && field_ == Field::Other) {
            where_ = Where::Graphic;
            return true;
        }
        return wrong_type(what);
    }
    // A container where a known value is expected is its wrong type; under an unknown key it is skipped.
    bool container(std::string_view what) {
        if ((where_ == Where::RootValue && key_ == RootKey::Other) ||
            (where_ == Where::GraphicValue && field_ == Field::Other)) {
            // open has already counted this container, so the value is at least 1 and cannot be
            // mistaken for the 0 that means no skipping.
            skip_from_ = depth_;
            return true;
        }
        return wrong_type(what);
    }
    bool end_skipped() {
        // An unknown key of the page holding [[1]] starts skipping at depth 2. The inner end
        // brings depth_ back to 2 and skipping goes on; the outer end brings it to 1 and skipping
        // stops.
        if (depth_ >= skip_from_) return true;
        skip_from_ = 0;
        // where_ still names the value that was skipped, and so which object's keys come next.
        if (where_ == Where::GraphicValue)
            where_ = Where::Graphic;
        else
            where_ = Where::Root;
        return true;
    }
    bool root_value_done() {
        where_ = Where::Root;
        return true;
    }
    // Every field, each with its length in front, so that no two different lists of records feed
    // the same bytes.
    void note_in_digest(const RemoteGraphic& g) {
        record_.clear();
        // With the lengths, "ab", "c" gives "2:ab1:c" while "a", "bc" gives "1:a2:bc"; without
        // them both would be "abc". Changing the order or the set of fields changes the digest of
        // an unchanged listing.
        for (const std::string* field : {&g.id, &g.sha256, &g.name, &g.collection})
            fmt::format_to(std::back_inserter(record_), "{}:{}", field->size(), *field);
        digest_.update(record_);
    }
    bool open() {
        // Refused before counting, so exactly kMaxDepth containers may be open at once.
        if (depth_ >= util::json::kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", util::json::kMaxDepth));
        ++depth_;
        return true;
    }

    GraphicsManifestResponse& out_;
    Where where_ = Where::Start;
    RootKey key_ = RootKey::Other;
    Field field_ = Field::Other;
    std::string key_text_;
    unsigned root_seen_ = 0;
    unsigned fields_seen_ = 0;
    RemoteGraphic graphic_;
    std::size_t depth_ = 0;
    std::size_t skip_from_ = 0;  // the depth of the skipped container, 0 when none
    std::string error_;
    util::Sha256 digest_;
    // Reused from record to record, so that its memory is not allocated anew each time.
    std::string record_;
};

}  // namespace

util::Result<GraphicsManifestResponse> GraphicsManifestResponse::read(std::string_view body) {
    // The JSON library would skip a leading byte-order mark by itself, so it has to be refused
    // before parsing.
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        return util::err(std::string("parse error at line 1, column 1: unexpected byte-order mark"));
    GraphicsManifestResponse r;
    PageReader reader(r);
    // The final true makes the parse strict: anything but white space after the page object is an
    // error.
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true))
        return util::err(reader.error().empty() ? std::string("invalid JSON") : reader.error());
    // Taken only once the whole page has been accepted. It covers the graphics alone, not the
    // snapshot, the cursor or the complete flag.
    r.digest = reader.digest();
    return r;
}

util::Result<GraphicResponse> GraphicResponse::read(std::string_view body) {
    return json::read<GraphicResponse>(body, [](const json::Field& root) {
        json::Object o = json::as_object(root);
        return GraphicResponse{RemoteGraphic::from_json(o.require("graphic"))};
    });
}

}  // namespace graphics
