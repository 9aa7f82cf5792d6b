#pragma once
// The arguments of a call from the page, as the text the command frame reads. The page's JSON
// arrives parsed without recursion; copying or printing it recurses once per level, so a value
// nested deeper than the strict reader allows is refused here, before anything walks it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace app {

// The frame's sentence for an argument it cannot read:
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The compact JSON text of `args`. Arguments that are not an object count as an empty object
// ("{}"), as the frame reads them. A member nested deeper than util::json::kMaxDepth (the object
// itself counting as one level) is refused with the frame's sentence
// "invalid args `{key}` for command `{command}`: nesting deeper than 128 levels", naming the
// first such key in byte order. Uses no recursion, whatever the depth.
util::Result<std::string> call_args_json(std::string_view command, const nlohmann::json& args);

// The answer to a call from the bridge that does not read as JSON (a lone UTF-16 surrogate in a
// string, say). Nothing when the text does not carry `key` as its "key" member: the call is not
// from this page's bridge and stays unanswered. Otherwise the frame's sentence
// "invalid args `{key}` for command `{command}`: {reason}" for the argument being read where
// reading stopped, in the JSON reader's words; MALFORMED_CALL when no command name or argument
// was read before that point.
std::optional<std::string> unreadable_call_answer(std::string_view text, std::string_view key);

inline constexpr std::string_view MALFORMED_CALL = "The page sent a malformed command.";

}  // namespace app
