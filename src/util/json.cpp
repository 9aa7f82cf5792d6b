/*
 * Parses JSON into a tree, reads typed values out of it with errors that name their place, and
 * writes trees back to text. parse runs nlohmann's SAX parser into Builder, which fills the tree
 * and a side table of repeated keys, both held by Document. Field pairs a value with its path, and
 * Object and as_array hand out Fields for the children. A mismatch there throws ReadError, while
 * parse and state_text return their failures. Fields point at the Document and into its tree, so
 * the Document must outlive them and not be moved meanwhile.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "util/uuid.h"

namespace util::json {

namespace {
// object (address of its member map, stable while the document lives) -> keys seen twice
using DuplicateKeys = std::unordered_map<const void*, std::unordered_set<std::string>>;
}  // namespace

// Held through a pointer, so moving a Document leaves the tree and the addresses in `duplicates`
// as they are.
struct Document::Impl {
    Value root;
    DuplicateKeys duplicates;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const Value& Document::root() const { return impl_->root; }

bool Document::duplicated(const Value& object, std::string_view key) const {
    if (impl_->duplicates.empty() || !object.is_object()) return false;
    // The object is found by address, not by content: a copy of it would show no duplicates, so
    // `object` must be the one inside this document.
    auto it = impl_->duplicates.find(&object.get_ref<const Value::object_t&>());
    return it != impl_->duplicates.end() && it->second.count(std::string(key)) != 0;
}

namespace {

// Builds the value like nlohmann's own DOM parser, but remembers duplicate keys instead of
// letting the last one win silently, and stops at the depth limit.
class Builder final : public nlohmann::json_sax<Value> {
public:
    Builder(Value& root, DuplicateKeys& dups, std::size_t max_depth)
        : root_(root), dups_(dups), max_depth_(max_depth) {}

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& k) override {
        Frame& top = stack_.back();
        // For {"a":1,"a":2} the second "a" is not inserted: it goes into the table, its value 2 is
        // set aside, and the tree keeps 1.
        if (!top.keys.insert(k).second) {
            // The address of the member map is used and not that of the Value, because a Value may
            // move when the array around it grows while its map stays put.
            dups_[&top.value->get_ref<const Value::object_t&>()].insert(k);
            top.skip_next = true;  // the first occurrence stays; the reader refuses the key
        }
        // Moved last, as the lines above still need the key. It waits here until place() gets the
        // value.
        top.key = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep "parse error at line ...".
        if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
            what.erase(0, close + 2);
        }
        return fail(what);
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        Value* value;
        std::string key;
        std::unordered_set<std::string> keys;
        bool skip_next = false;
    };

    // Returning false makes the parser stop, and parse() then reports error_.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Places a finished value where it belongs; returns its address inside the tree.
    Value* place(Value&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            // Growing the array may move its earlier elements. No open frame points at them,
            // because a nested container's frame is popped before its next sibling arrives.
            top.value->get_ref<Value::array_t&>().push_back(std::move(v));
            return &top.value->get_ref<Value::array_t&>().back();
        }
        if (top.skip_next) {
            // The flag covers one value, so it is cleared at once. A container set aside still
            // needs an address, since its own contents are parsed into it.
            top.skip_next = false;
            scratch_.push_back(std::move(v));  // a repeated key's value: parsed, then dropped
            return &scratch_.back();
        }
        auto& members = top.value->get_ref<Value::object_t&>();
        // key() has marked repeats, so the key is new here and emplace does insert.
        return &members.emplace(std::move(top.key), std::move(v)).first->second;
    }

    bool put(Value&& v) {
        place(std::move(v));
        return true;
    }

    bool open(Value&& container) {
        // Just containers count. With a limit of 2, [[1]] passes and [[[1]]] fails at its third
        // bracket.
        if (stack_.size() >= max_depth_) {
            return fail(fmt::format("nesting deeper than {} levels", max_depth_));
        }
        // Placed before its frame is pushed: place() takes the top frame as the parent, which must
        // still be the enclosing container.
        Value* at = place(std::move(container));
        stack_.push_back(Frame{at, {}, {}, false});
        return true;
    }

    Value& root_;
    DuplicateKeys& dups_;
    std::size_t max_depth_;
    std::vector<Frame> stack_;
    std::deque<Value> scratch_;  // deque: open frames may point into it
    std::string error_;
};

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        // dump adds the quotes and escapes, and the replace handler keeps it from throwing on
        // invalid UTF-8 while a message is being built.
        case Value::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Value::error_handler_t::replace));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

std::string child_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::uint64_t unsigned_in_range(const Field& f, std::uint64_t max, std::string_view expected) {
    const Value& v = f.value();
    // Tested first because is_number_integer is also true for unsigned values. With a 32-bit
    // maximum, 4294967296 is refused here as too large, -1 by the next test, and 1.0 as a wrong
    // type. The failing calls throw, so nothing is returned after them.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        f.fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    if (v.is_number_integer()) {
        f.fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    }
    f.wrong_type(expected);
}

}  // namespace

util::Result<Document> parse(std::string_view text, std::size_t max_depth) {
    // A byte-order mark is not white space: the text must be the JSON value alone.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return util::err(std::string("parse error at line 1, column 1: unexpected byte-order mark"));
    }
    Document doc;
    Builder builder(doc.impl_->root, doc.impl_->duplicates, max_depth);
    // The final `true` is strict mode: anything but white space after the value is an error.
    bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        return util::err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return doc;
}

Field::Field(const Document& doc, const Value& value, std::string path)
    : doc_(&doc), value_(&value), path_(std::move(path)) {}

bool Field::is_null() const { return value_->is_null(); }

void Field::wrong_type(std::string_view expected) const {
    fail(fmt::format("invalid type: {}, expected {}", describe(*value_), expected));
}

void Field::fail(std::string_view message) const {
    // The root has an empty path, so its message names no place.
    if (path_.empty()) throw ReadError(std::string(message));
    throw ReadError(fmt::format("{} at `{}`", message, path_));
}

std::string as_text(const Field& f) {
    if (!f.value().is_string()) f.wrong_type("a string");
    return f.value().get<std::string>();
}

bool as_flag(const Field& f) {
    if (!f.value().is_boolean()) f.wrong_type("a boolean");
    return f.value().get<bool>();
}

std::uint64_t as_count(const Field& f) {
    return unsigned_in_range(f, UINT64_MAX, "an unsigned 64-bit integer");
}

std::uint32_t as_count32(const Field& f) {
    return static_cast<std::uint32_t>(unsigned_in_range(f, UINT32_MAX, "an unsigned 32-bit integer"));
}

std::string as_uuid(const Field& f) {
    auto text = as_text(f);
    auto id = util::parse_uuid(text);
    if (!id) f.fail(fmt::format("invalid UUID {}", describe(f.value())));
    return *id;
}

util::TimePoint as_time(const Field& f) {
    auto text = as_text(f);
    auto t = util::parse_rfc3339(text);
    if (!t) f.fail(fmt::format("invalid RFC 3339 time with offset {}", describe(f.value())));
    return *t;
}

Object as_object(const Field& f) { return Object(f); }

std::vector<Field> as_array(const Field& f) {
    if (!f.value().is_array()) f.wrong_type("a sequence");
    std::vector<Field> out;
    const auto& items = f.value().get_ref<const Value::array_t&>();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Element 2 of the array at a.b gets the path a.b[2].
        out.emplace_back(f.document(), items[i], fmt::format("{}[{}]", f.path(), i));
    }
    return out;
}

// wrong_type throws, so an Object that exists wraps a JSON object, and the get_ref calls in get
// and members rely on that.
Object::Object(const Field& f) : field_(f) {
    if (!f.value().is_object()) f.wrong_type("a map");
}

// An absent key gives nullopt, while a key present with null gives a Field whose is_null() is
// true. A repeated key throws when it is asked for; repeats of other keys go unnoticed here.
std::optional<Field> Object::get(std::string_view key) const {
    const auto& members = field_.value().get_ref<const Value::object_t&>();
    auto it = members.find(std::string(key));
    if (it == members.end()) return std::nullopt;
    if (field_.document().duplicated(field_.value(), key)) field_.fail(fmt::format("duplicate field `{}`", key));
    return Field(field_.document(), it->second, child_path(field_.path(), key));
}

// A member that is present but null counts as present.
Field Object::require(std::string_view key) const {
    auto f = get(key);
    if (!f) field_.fail(fmt::format("missing field `{}`", key));
    return *f;
}

// One repeated key refuses the whole list, unlike get, which checks just the key it is asked for.
std::vector<std::pair<std::string, Field>> Object::members() const {
    std::vector<std::pair<std::string, Field>> out;
    for (const auto& [k, v] : field_.value().get_ref<const Value::object_t&>()) {
        if (field_.document().duplicated(field_.value(), k)) field_.fail(fmt::format("duplicate field `{}`", k));
        out.emplace_back(k, Field(field_.document(), v, child_path(field_.path(), k)));
    }
    return out;
}

util::Result<std::string> state_text(const Ordered& value) {
    try {
        // Invalid UTF-8 throws in strict mode and comes back as an error, so state text is not
        // silently altered; request_body puts replacement characters in instead.
        return value.dump(2, ' ', false, Ordered::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
        return util::err(what);
    }
}

std::string request_body(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string request_body(const Ordered& value) {
    // Re-keying through the sorted type puts every object's keys in ascending byte order.
    return request_body(Value::parse(value.dump(-1, ' ', false, Ordered::error_handler_t::replace)));
}

}  // namespace util::json
