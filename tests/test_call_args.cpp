#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/call_args.h"
#include "util/json.h"

namespace {

// `levels` nested containers, innermost holding 1: "[[1]]" or {"a":{"a":1}}.
std::string nested(std::size_t levels, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
}

const std::string REFUSED = "invalid args `deep` for command `rename_device`: nesting deeper than 128 levels";

}  // namespace

// The call's arguments pass exactly when the strict reader would read their text, and the
// refusal names the deep key in the frame's words.
TEST(CallArgs, DepthLimitIsTheStrictReadersOwn) {
    for (bool objects : {false, true}) {
        for (std::size_t levels : {1u, 126u, 127u, 128u, 129u, 500u}) {
            SCOPED_TRACE(testing::Message() << levels << (objects ? " objects" : " arrays"));
            const std::string text = R"({"name":"x","deep":)" + nested(levels, objects) + "}";
            const bool reader_accepts = util::json::parse(text).ok();
            auto args = app::call_args_json("rename_device", nlohmann::json::parse(text));
            EXPECT_EQ(args.ok(), reader_accepts);
            EXPECT_EQ(args.ok(), levels <= 127);
            if (args.ok()) EXPECT_EQ(*args, nlohmann::json::parse(text).dump());
            else EXPECT_EQ(args.error(), REFUSED);
        }
    }
}

TEST(CallArgs, AHundredThousandLevelsAreRefusedWithoutExhaustingTheStack) {
    for (bool objects : {false, true}) {
        const auto deep = nlohmann::json::parse(R"({"a":1,"deep":)" + nested(100'000, objects) + R"(,"z":[[1]]})");
        auto args = app::call_args_json("rename_device", deep);
        ASSERT_FALSE(args.ok());
        EXPECT_EQ(args.error(), REFUSED);
    }

    // Arguments that are not an object count as an empty one, however deep.
    EXPECT_EQ(*app::call_args_json("sync_now", nlohmann::json::parse(nested(100'000, false))), "{}");
    for (const char* text : {"null", "3", "\"x\"", "[1]"})
        EXPECT_EQ(*app::call_args_json("sync_now", nlohmann::json::parse(text)), "{}") << text;
}

// A call whose text the JSON reader refuses is answered only when it carries the bridge's key, and
// then names the argument being read where reading stopped.
TEST(CallArgs, UnreadableCallsAreAnsweredOnlyWhenTheyCarryTheKey) {
    const std::string surrogate = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    const struct {
        std::string text;
        std::optional<std::string> answer;
    } cases[] = {
        {R"({"key":"K1","command":"rename_device","args":{"name":"half \ud800 pair"}})",
         "invalid args `name` for command `rename_device`: " + surrogate},
        {R"({"key":"K1","command":"open_url","args":{"a":1,"url":{"deep":["\ud800"]}}})",
         "invalid args `url` for command `open_url`: " + surrogate},
        {R"({"key":"K1","command":"open_url","args":{"url":"x","\udc00":1}})",
         std::string(app::MALFORMED_CALL)},  // the bad text is a key: no argument to name
        {R"({"key":"K1","command":"a\ud800","args":{}})", std::string(app::MALFORMED_CALL)},
        {R"({"key":"K1","command":"open_url","args":"\ud800"})", std::string(app::MALFORMED_CALL)},
        {R"({"key":"K2","command":"rename_device","args":{"name":"\ud800"}})", std::nullopt},  // another key
        {R"({"command":"rename_device","args":{"name":"\ud800"}})", std::nullopt},  // no key
        {R"({"key":"K1)", std::nullopt},  // the key itself never read whole
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_FALSE(nlohmann::json::accept(c.text));
        EXPECT_EQ(app::unreadable_call_answer(c.text, "K1"), c.answer);
    }
}
