#pragma once
// Strict JSON reading and the two JSON writers, on nlohmann-json.
//
// Reading rules (for state files and server replies alike):
//  - exactly one JSON value, optionally surrounded by white space; anything after it is an error;
//  - strings must be well-formed UTF-8 (nlohmann checks this while parsing);
//  - nesting deeper than kMaxDepth is refused;
//  - unknown keys are skipped whatever their value; a known key given twice is refused
//    (duplicates of unknown keys are harmless);
//  - counts are JSON integers only: no fraction, no exponent, no minus sign, within range.
// Errors name what was expected and where, as a key path like `entitlements.maxFonts` or
// `adapters[2].kind` (nlohmann gives no line and column once the value is parsed).
//
// This header only needs nlohmann's forward declarations; the .cpp files that build or walk
// values include <nlohmann/json.hpp> themselves.
//
// Typical reader:
//
//   util::Result<Thing> read_thing(std::string_view text) {
//       return util::json::read<Thing>(text, [](const util::json::Field& root) {
//           util::json::Object o = util::json::as_object(root);
//           Thing t;
//           t.id = util::json::as_uuid(o.require("id"));             // required, not null
//           t.name = o.optional("name", util::json::as_text);        // absent or null -> nullopt
//           if (auto f = o.get("count")) t.count = util::json::as_count(*f);  // absent -> default
//           return t;
//       });
//   }
//
// Inside the callback the as_* converters and Object members throw util::json::ReadError;
// util::json::read turns it into the error text of its Result. Never let ReadError escape
// elsewhere.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/time.h"

namespace util::json {

using Value = nlohmann::json;           // what the reader produces (objects keyed in byte order)
using Ordered = nlohmann::ordered_json; // what state-file writers build (keys in insertion order)

inline constexpr std::size_t kMaxDepth = 128;

struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A parsed text: its root value plus the keys that occurred more than once in some object.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Value& root() const;
    // Whether `key` occurred more than once in `object` (a value inside this document).
    bool duplicated(const Value& object, std::string_view key) const;

private:
    friend util::Result<Document> parse(std::string_view, std::size_t);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Parses `text` by the rules above. The error text is nlohmann's, with line and column.
util::Result<Document> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// One value inside a document, with its path for error texts.
class Field {
public:
    Field(const Document& doc, const Value& value, std::string path);
    const Value& value() const { return *value_; }
    const Document& document() const { return *doc_; }
    const std::string& path() const { return path_; }
    bool is_null() const;
    // Throws ReadError "invalid type: <what the value is>, expected <expected> at `path`".
    [[noreturn]] void wrong_type(std::string_view expected) const;
    // Throws ReadError "<message> at `path`".
    [[noreturn]] void fail(std::string_view message) const;

private:
    const Document* doc_;
    const Value* value_;
    std::string path_;
};

class Object;

// Converters; each throws ReadError when the value is not what it expects (null included).
std::string as_text(const Field& f);
bool as_flag(const Field& f);
std::uint64_t as_count(const Field& f);    // unsigned 64-bit integer
std::uint32_t as_count32(const Field& f);  // unsigned 32-bit integer
std::string as_uuid(const Field& f);       // any standard spelling; returned lower-case hyphenated
util::TimePoint as_time(const Field& f);   // RFC 3339 with an offset, converted to UTC
Object as_object(const Field& f);
std::vector<Field> as_array(const Field& f);

// Members of one JSON object.
class Object {
public:
    explicit Object(const Field& f);  // throws unless f is an object

    // The member, or nullopt when absent. Throws when the key occurred twice.
    std::optional<Field> get(std::string_view key) const;
    // The member; throws "missing field `key`" when absent. Null is returned as a null Field.
    Field require(std::string_view key) const;
    // conv(member), or nullopt when the member is absent or null.
    template <class F>
    auto optional(std::string_view key, F&& conv) const
        -> std::optional<std::decay_t<std::invoke_result_t<F, const Field&>>> {
        auto f = get(key);
        if (!f || f->is_null()) return std::nullopt;
        return conv(*f);
    }
    // Every member in key byte order (for maps such as id tables).
    std::vector<std::pair<std::string, Field>> members() const;
    const Field& field() const { return field_; }

private:
    Field field_;
};

// Parses `text` and hands its root to `read`; any ReadError becomes the error text.
template <class T, class F>
util::Result<T> read(std::string_view text, F&& read_root, std::size_t max_depth = kMaxDepth) {
    auto doc = parse(text, max_depth);
    if (!doc) return util::err(doc.error());
    try {
        return T(read_root(Field(*doc, doc->root(), std::string())));
    } catch (const ReadError& e) {
        return util::err(std::string(e.what()));
    }
}

// State-file text: pretty with 2-space indent, keys in the order the value holds them, no
// newline after the last bracket, non-ASCII written as UTF-8. Fails on ill-formed UTF-8.
util::Result<std::string> state_text(const Ordered& value);

// Request-body text: compact, keys in ascending byte order. Ill-formed UTF-8 in strings is
// replaced by U+FFFD rather than failing.
std::string request_body(const Value& value);
std::string request_body(const Ordered& value);

}  // namespace util::json
