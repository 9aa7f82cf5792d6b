// The fake service's change feed. Routes run under the service's lock.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fake_server/impl.h"

namespace fake {

using json = nlohmann::ordered_json;

// Registers the route by which a client catches up on what changed since its last call. The client
// sends the last cursor it got back as since; the handler walks the changes in stored order, skips
// those up to since, and answers at most 100 of them with the seq of the last one sent as the new
// cursor. Without since it starts from 0.
void Cindral::Impl::add_change_routes() {
    using A = Route::Auth;
    auto api = [this](std::string method, std::string pattern, A auth, Handler fn) {
        add_api_route(std::move(method), std::move(pattern), auth, std::move(fn));
    };
    const std::string ID = ID_PATTERN;

    // The change feed.
    api("GET", "/changes", A::TokenActive, [](Impl& s, Call& c) {
        if (!s.feed_available) return error_answer(404, "Not found.", "not_found");
        std::uint64_t since = 0;
        if (auto v = c.req.query_value("since")) {
            auto n = parse_count(*v);
            if (!n) return error_answer(400, "The cursor is not valid.", "bad_cursor");
            since = *n;
        }
        constexpr std::size_t LIMIT = 100;
        json list = json::array();
        std::uint64_t cursor = since;
        bool more = false;
        for (const auto& ch : s.changes) {
            if (ch.seq <= since) continue;
            // Only a 101st unseen change sets hasMore, so exactly 100 leave it false. With since 5
            // and seqs 1 to 205 this answers 6 to 105, cursor 105 and hasMore true; the next call
            // gets 106 to 205 and false.
            if (list.size() == LIMIT) {
                more = true;
                break;
            }
            json e = {{"kind", ch.kind}, {"id", ch.id}, {"op", ch.op}};
            if (ch.sha256) e["sha256"] = *ch.sha256;
            list.push_back(std::move(e));
            cursor = ch.seq;
        }
        if (list.empty() && !s.changes.empty()) cursor = std::max(since, s.changes.back().seq);
        return json_answer(200, {{"cursor", std::to_string(cursor)},
                                 {"changes", std::move(list)},
                                 {"resync", s.feed_resync},
                                 {"hasMore", more}});
    });
}

}  // namespace fake
