#include "app/call_args.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.h"

namespace app {

namespace {

// Whether `value`, standing at `level` (1 for a container at the top), holds a container deeper
// than `max_depth`. Walks with its own stack, which never grows past the limit's worth of levels
// plus the siblings met on the way.
bool deeper_than(const nlohmann::json& value, std::size_t level, std::size_t max_depth) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, level}};
    while (!todo.empty()) {
        auto [v, at] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        if (at > max_depth) return true;
        for (const auto& child : *v) todo.emplace_back(&child, at + 1);
    }
    return false;
}

// Follows a call's text as far as it reads: the bridge's key, the command name and the argument
// whose value is being read (depth 1 is the call, depth 2 its arguments object).
class CallReader : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> bridge_key, command;
    std::string argument;  // empty between the arguments' values
    std::string reason;

    bool null() override { return value_done(); }
    bool boolean(bool) override { return value_done(); }
    bool number_integer(number_integer_t) override { return value_done(); }
    bool number_unsigned(number_unsigned_t) override { return value_done(); }
    bool number_float(number_float_t, const string_t&) override { return value_done(); }
    bool binary(binary_t&) override { return value_done(); }
    bool string(string_t& value) override {
        if (depth_ == 1 && member_ == "key") bridge_key = value;
        if (depth_ == 1 && member_ == "command") command = value;
        return value_done();
    }
    bool key(string_t& name) override {
        if (depth_ == 1) member_ = name;
        else if (depth_ == 2 && in_args_) argument = name;
        return true;
    }
    bool start_object(std::size_t) override {
        ++depth_;
        if (depth_ == 2) in_args_ = member_ == "args";
        return true;
    }
    bool end_object() override { return end_container(); }
    bool start_array(std::size_t) override {
        ++depth_;
        if (depth_ == 2) in_args_ = false;
        return true;
    }
    bool end_array() override { return end_container(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // "[json.exception.parse_error.101] parse error at ...: syntax error while parsing value -
        // invalid string: ...; last read: '...'": the reader's words are the middle part.
        std::string_view what = e.what();
        if (auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
        reason = what.substr(0, what.find("; last read"));
        return false;
    }

private:
    bool value_done() {
        if (depth_ == 2 && in_args_) argument.clear();
        return true;
    }
    bool end_container() {
        --depth_;
        if (depth_ == 1) in_args_ = false;
        return value_done();
    }
    int depth_ = 0;
    std::string member_;
    bool in_args_ = false;
};

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::optional<std::string> unreadable_call_answer(std::string_view text, std::string_view key) {
    CallReader reader;
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (reader.bridge_key != key) return std::nullopt;
    if (!reader.command || reader.argument.empty()) return std::string(MALFORMED_CALL);
    return invalid_args(reader.argument, *reader.command, reader.reason);
}

util::Result<std::string> call_args_json(std::string_view command, const nlohmann::json& args) {
    if (!args.is_object()) return std::string("{}");
    for (const auto& [key, member] : args.items()) {
        if (deeper_than(member, 2, util::json::kMaxDepth))
            return util::err(
                invalid_args(key, command, fmt::format("nesting deeper than {} levels", util::json::kMaxDepth)));
    }
    return args.dump();
}

}  // namespace app
