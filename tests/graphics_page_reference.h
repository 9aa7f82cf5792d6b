#pragma once
// A listing page as the strict tree reader reads it (the whole text into a JSON tree, then the tree
// into records): the reference the page reader must agree with, and the figure it must beat.
#include "library/graphics.h"
#include "util/json.h"

namespace test_support {

inline util::Result<graphics::GraphicsManifestResponse> read_page_as_tree(std::string_view body) {
    namespace json = util::json;
    return json::read<graphics::GraphicsManifestResponse>(body, [](const json::Field& root) {
        json::Object o = json::as_object(root);
        graphics::GraphicsManifestResponse r;
        for (const json::Field& g : json::as_array(o.require("graphics")))
            r.graphics.push_back(graphics::RemoteGraphic::from_json(g));
        r.next_cursor = o.optional("nextCursor", json::as_uuid);
        r.snapshot = json::as_text(o.require("snapshot"));
        r.complete = json::as_flag(o.require("complete"));
        return r;
    });
}

}  // namespace test_support
