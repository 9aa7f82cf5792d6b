// The demo account; see demo.h.
#include "fake_server/demo.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fake {

namespace {

// Fills a fake account with fonts read from disk, built-in SVG graphics and two projects, and
// approves waiting pairings from a background thread. add_demo_account adds each item through the
// server's public calls and sums up items and bytes as it goes. A font file that can't be opened
// comes back from read_all as nullopt and is skipped. AutoApprover works on its own: its thread
// polls the server until the destructor stops it, so the server must outlive it.
std::optional<std::string> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string svg(const std::string& body) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\" width=\"100mm\" height=\"100mm\">" +
           body + "</svg>\n";
}

}  // namespace

DemoContent add_demo_account(Cindral& server) {
    DemoContent added;
    const std::vector<std::filesystem::path> fonts = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
    };
    for (const auto& path : fonts) {
        auto bytes = read_all(path);
        if (!bytes) continue;
        // A font this computer already has (same bytes or same system file name) is not
        // installed again: a new name and a trailer the font engine ignores make each one new
        // here, so the demo shows installs.
        *bytes += "\ncindral-demo";
        // Counted after the trailer is added and before the move below: the 13 extra bytes are
        // part of what a client downloads, and the string's content can't be relied on once it is
        // moved from.
        added.bytes += bytes->size();
        server.add_font("Demo " + path.filename().string(), std::move(*bytes));
        ++added.fonts;
    }

    const std::vector<std::tuple<std::string, std::string, std::string>> graphics = {
        {"Star", "Shapes",
         svg("<polygon points=\"50,5 61,38 95,38 67,59 78,92 50,72 22,92 33,59 5,38 39,38\" fill=\"none\" "
             "stroke=\"black\" stroke-width=\"2\"/>")},
        {"Heart", "Shapes",
         svg("<path d=\"M50 88 L12 50 A20 20 0 0 1 50 22 A20 20 0 0 1 88 50 Z\" fill=\"none\" stroke=\"red\" "
             "stroke-width=\"2\"/>")},
        {"Rounded box", "Shapes",
         svg("<rect x=\"10\" y=\"20\" width=\"80\" height=\"60\" rx=\"10\" fill=\"none\" stroke=\"blue\"/>")},
        {"Welcome sign", "Signs",
         svg("<rect x=\"5\" y=\"30\" width=\"90\" height=\"40\" fill=\"none\" stroke=\"black\"/>"
             "<text x=\"50\" y=\"55\" font-size=\"12\" text-anchor=\"middle\">WELCOME</text>")},
        {"Gear", "My Uploads",
         svg("<circle cx=\"50\" cy=\"50\" r=\"30\" fill=\"none\" stroke=\"black\" stroke-width=\"8\" "
             "stroke-dasharray=\"8 6\"/><circle cx=\"50\" cy=\"50\" r=\"10\" fill=\"none\" stroke=\"black\"/>")},
    };
    // Online names carry no ".svg": the file name adds it.
    for (const auto& [name, collection, bytes] : graphics) {
        added.bytes += bytes.size();
        server.add_graphic(name, collection, bytes);
        ++added.graphics;
    }

    const std::string coaster = svg("<circle cx=\"50\" cy=\"50\" r=\"45\" fill=\"none\" stroke=\"red\"/>");
    const std::string coaster_design = "{\"kind\":\"design\",\"shapes\":[{\"circle\":45}]}";
    const std::string box = svg("<rect x=\"5\" y=\"5\" width=\"90\" height=\"90\" fill=\"none\" stroke=\"red\"/>");
    // The design file names no machine, so that field stays nullopt. The strings are copied into
    // the list, which leaves them whole for the size sum below.
    server.add_project("cork-coasters", "Cork coasters",
                       {{.source = "ready", .machine = "Demo laser 40W", .filename = "coaster.svg", .bytes = coaster},
                        {.source = "design", .filename = "coaster.json", .bytes = coaster_design}});
    server.add_project("finger-joint-box", "Finger-joint box",
                       {{.source = "ready", .machine = "Demo laser 40W", .filename = "box-3mm.svg", .bytes = box}});
    added.bytes += coaster.size() + coaster_design.size() + box.size();
    // Set by hand, so it has to follow the number of add_project calls above.
    added.projects = 2;
    return added;
}

// The thread starts in the constructor's body, when server_, after_ and stop_ are already set,
// because it reads them right away.
AutoApprover::AutoApprover(Cindral& server, std::chrono::milliseconds after) : server_(server), after_(after) {
    thread_ = std::thread([this] {
        std::map<std::string, std::chrono::steady_clock::time_point> seen;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            // The list is a copy, so no lock is held here and approve_pairing can take the
            // service's lock inside the loop.
            for (const auto& p : server_.pairings()) {
                if (p.state != PairingState::Waiting) continue;
                // try_emplace keeps the time of the first sighting, and the wait runs from there.
                // With after_ at 1000 ms, a pairing first seen at 0 is approved at the first poll
                // at or after 1000. Even with after_ at 0 it takes a second poll, since a fresh
                // entry is not approved.
                auto [it, fresh] = seen.try_emplace(p.id, now);
                if (!fresh && now - it->second >= after_) server_.approve_pairing(p.id);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
}

// Can block for the rest of one 200 ms sleep before the loop sees stop_. The join is required:
// destroying a std::thread that is still joinable ends the program.
AutoApprover::~AutoApprover() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace fake
