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

}  // namespace

util::Result<std::string> call_args_json(std::string_view command, const nlohmann::json& args) {
    if (!args.is_object()) return std::string("{}");
    for (const auto& [key, member] : args.items()) {
        if (deeper_than(member, 2, util::json::kMaxDepth))
            return util::err(fmt::format("invalid args `{}` for command `{}`: nesting deeper than {} levels", key,
                                         command, util::json::kMaxDepth));
    }
    return args.dump();
}

}  // namespace app
