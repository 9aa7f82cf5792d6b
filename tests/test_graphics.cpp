// The two-way graphics sync against the fake service on real folders: both sides before, one run,
// both sides after, and the requests it took.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "graphics_fixture.h"
#include "library/graphics_internal.h"
#include "util/hashing.h"
#include "util/threads.h"
#include "util/utf8.h"

using fake::Fault;
using graphics::GraphicsReport;
using test_support::GraphicsTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The four contents differ so that a file or graphic is recognised by its bytes alone. The run
// pairs files and graphics by content as well as by name, so two equal constants would change what
// a case tests.
const std::string STAR = "<svg>star</svg>";
const std::string MOON = "<svg>moon</svg>";
const std::string SUN = "<svg>sun</svg>";
const std::string ACME = "<svg>acme</svg>";

using Online = std::multiset<std::string>;  // "collection|name|content"

// A multiset, because the service may hold two graphics of the same name in one collection, as
// after EditedBothKeepsBoth. It also keeps two identical entries apart, so an unwanted second
// upload of the same bytes still fails a comparison.
Online online_of(fake::Cindral& server) {
    Online out;
    for (const fake::Graphic& g : server.graphics()) out.insert(g.collection + "|" + g.name + "|" + g.bytes);
    return out;
}

// The common start of the table: two graphics online, two files here, one run that syncs them.
struct Baseline : GraphicsTest {
    // Both sides are filled before the single run, so it has two downloads and two uploads to do
    // and leaves four tracked items. The collection "My Uploads" stands for the top of the folder:
    // Star lands at "Star.svg", and "Sun.svg" goes up into that collection. Cases then change one
    // or both sides against this recorded state.
    void make_baseline() {
        server.add_graphic("Star", "My Uploads", STAR);
        server.add_graphic("Moon", "Shapes/Night", MOON);
        put("Sun.svg", SUN);
        put("Logos/Acme.svg", ACME);
        first = run();
    }
    // Outcome of the baseline run itself, holding nothing of use until make_baseline() has been
    // called.
    graphics::GraphicsOutcome first;
};

// One row of the table. The change is made after the baseline run, and the expected maps describe
// the whole of each side afterwards, so a stray extra file or graphic fails too.
struct Case {
    const char* name;
    std::function<void(Baseline&)> change;
    std::map<std::string, std::string> local_after;
    Online online_after;
    // Requests of the run after the change, in the order listing, GET, POST, PUT, PATCH. An edit
    // here gives {1, 0, 0, 1, 0}: one listing and one replacement of the content.
    GraphicsTest::Counts counts;
    // Counted by effect on the user's graphics, not by request: new content sent by PUT still
    // counts as uploaded, while new content fetched for a tracked file counts as updated.
    GraphicsReport report;
    // Further checks on the state or the holding folder. It is null for rows without any, so the
    // test looks before it calls.
    std::function<void(Baseline&, const graphics::GraphicsOutcome&)> also = nullptr;
};

// Adds the table row to the Baseline fixture, so the parameterised test and the plain Baseline
// tests start from the same make_baseline().
class GraphicsCases : public Baseline, public ::testing::WithParamInterface<Case> {};

// Built from the contents above and used by CASES below. Constants in one source file are
// initialised from top to bottom, so moving this above STAR or below CASES would build the maps
// from strings that do not exist yet.
const std::map<std::string, std::string> BASE_LOCAL = {
    {"Logos/Acme.svg", ACME}, {"Shapes/Night/Moon.svg", MOON}, {"Star.svg", STAR}, {"Sun.svg", SUN}};
// The same four graphics as BASE_LOCAL seen from the service: the extension is gone from the name,
// folders have become the collection, and files at the top level sit in "My Uploads".
const Online BASE_ONLINE = {"Logos|Acme|" + ACME, "My Uploads|Star|" + STAR, "My Uploads|Sun|" + SUN,
                            "Shapes/Night|Moon|" + MOON};

// Takes the map by value and returns the changed copy, so rows can derive their expectation from
// BASE_LOCAL without altering it for the next row. An existing key is overwritten and a missing
// one added, which covers both edited and new files.
template <class M>
M with(M m, const typename M::key_type& k, const typename M::mapped_type& v) {
    m[k] = v;
    return m;
}
// Also works on a copy. A rename is written as without() for the old path and then with() for the
// new one.
std::map<std::string, std::string> without(std::map<std::string, std::string> m, const std::string& k) {
    m.erase(k);
    return m;
}
// Covers three kinds of change. With both strings it swaps an entry; with an empty `from` it only
// adds, since no entry is empty (each holds two bars); with an empty `to` it only removes.
Online replace(Online o, const std::string& from, const std::string& to) {
    // Erasing by value takes out every equal entry of a multiset, not just one. The baseline has
    // no two equal entries, so here that is one at most.
    o.erase(from);
    if (!to.empty()) o.insert(to);
    return o;
}

// Keeps the rows short. The arguments follow the field order of GraphicsReport: uploaded,
// downloaded, updated, moved, removed, failed.
GraphicsReport report(std::uint64_t up, std::uint64_t down, std::uint64_t upd, std::uint64_t mv, std::uint64_t rm,
                      std::uint64_t failed = 0) {
    return GraphicsReport{up, down, upd, mv, rm, failed};
}

// Each row gets a fixture of its own, so rows do not build on one another. Where a name or path is
// changed online, the file here is renamed without a download; where it is changed here, one PATCH
// carries it up without sending the content again.
const std::vector<Case> CASES = {
    {"NothingChanged", [](Baseline&) {}, BASE_LOCAL, BASE_ONLINE, {1, 0, 0, 0, 0}, report(0, 0, 0, 0, 0)},
    {"EditedHere", [](Baseline& t) { t.put("Sun.svg", "<svg>sun 2</svg>"); },
     with(BASE_LOCAL, "Sun.svg", "<svg>sun 2</svg>"),
     replace(BASE_ONLINE, "My Uploads|Sun|" + SUN, "My Uploads|Sun|<svg>sun 2</svg>"), {1, 0, 0, 1, 0},
     report(1, 0, 0, 0, 0)},
    {"EditedOnline", [](Baseline& t) { t.server.set_graphic_content(t.id_of("Star"), "<svg>star 2</svg>"); },
     with(BASE_LOCAL, "Star.svg", "<svg>star 2</svg>"),
     replace(BASE_ONLINE, "My Uploads|Star|" + STAR, "My Uploads|Star|<svg>star 2</svg>"), {1, 1, 0, 0, 0},
     report(0, 0, 1, 0, 0)},
    {"EditedBothKeepsBoth",
     [](Baseline& t) {
         // Both sides now differ from the recorded bytes, so neither may win. The file here keeps
         // its name and goes up as a new graphic (one POST), and the online content comes down
         // beside it as "Star (2).svg" (one GET). Nothing is replaced by PUT. Online, both
         // graphics are called Star; the number exists only in the local file name and must not be
         // sent up as a rename later.
         t.server.set_graphic_content(t.id_of("Star"), "<svg>star online</svg>");
         t.put("Star.svg", "<svg>star here</svg>");
     },
     with(with(BASE_LOCAL, "Star.svg", "<svg>star here</svg>"), "Star (2).svg", "<svg>star online</svg>"),
     replace(replace(BASE_ONLINE, "My Uploads|Star|" + STAR, "My Uploads|Star|<svg>star online</svg>"), "",
             "My Uploads|Star|<svg>star here</svg>"),
     {1, 1, 1, 0, 0}, report(1, 1, 0, 0, 0)},
    // As after a replacement the service took just before the run was stopped: the state still
    // records the old bytes.
    {"EditedBothToTheSameBytesIsInStep",
     [](Baseline& t) {
         t.server.set_graphic_content(t.id_of("Star"), "<svg>star 2</svg>");
         t.put("Star.svg", "<svg>star 2</svg>");
     },
     with(BASE_LOCAL, "Star.svg", "<svg>star 2</svg>"),
     replace(BASE_ONLINE, "My Uploads|Star|" + STAR, "My Uploads|Star|<svg>star 2</svg>"), {1, 0, 0, 0, 0},
     report(0, 0, 0, 0, 0),
     [](Baseline& t, const graphics::GraphicsOutcome&) {
         // Equal bytes are no conflict, so nothing is held back and no content travels. The record
         // must still move on to the new hash: if it kept the old one, the next edit on one side
         // would look like a change on both.
         EXPECT_TRUE(t.state().held.empty());
         for (const auto& item : t.state().items) {
             if (item.path == "Star.svg") {
                 EXPECT_EQ(item.sha256, util::sha256_hex("<svg>star 2</svg>"));
             }
         }
     }},
    {"RenamedHere", [](Baseline& t) { fs::rename(t.folder / "Sun.svg", t.folder / "Sunny.svg"); },
     with(without(BASE_LOCAL, "Sun.svg"), "Sunny.svg", SUN),
     replace(BASE_ONLINE, "My Uploads|Sun|" + SUN, "My Uploads|Sunny|" + SUN), {1, 0, 0, 0, 1}, report(0, 0, 0, 1, 0)},
    {"RenamedHereInLetterCaseOnly", [](Baseline& t) { fs::rename(t.folder / "Sun.svg", t.folder / "sun.svg"); },
     with(without(BASE_LOCAL, "Sun.svg"), "sun.svg", SUN),
     replace(BASE_ONLINE, "My Uploads|Sun|" + SUN, "My Uploads|sun|" + SUN), {1, 0, 0, 0, 1}, report(0, 0, 0, 1, 0)},
    {"MovedHere", [](Baseline& t) { fs::rename(t.folder / "Sun.svg", t.folder / "Shapes/Night/Sun.svg"); },
     with(without(BASE_LOCAL, "Sun.svg"), "Shapes/Night/Sun.svg", SUN),
     replace(BASE_ONLINE, "My Uploads|Sun|" + SUN, "Shapes/Night|Sun|" + SUN), {1, 0, 0, 0, 1}, report(0, 0, 0, 1, 0)},
    {"RenamedOnline", [](Baseline& t) { t.server.move_graphic(t.id_of("Star"), "Big Star", "My Uploads"); },
     with(without(BASE_LOCAL, "Star.svg"), "Big Star.svg", STAR),
     replace(BASE_ONLINE, "My Uploads|Star|" + STAR, "My Uploads|Big Star|" + STAR), {1, 0, 0, 0, 0},
     report(0, 0, 0, 1, 0)},
    {"MovedOnline", [](Baseline& t) { t.server.move_graphic(t.id_of("Moon"), "Moon", "Sky"); },
     with(without(BASE_LOCAL, "Shapes/Night/Moon.svg"), "Sky/Moon.svg", MOON),
     replace(BASE_ONLINE, "Shapes/Night|Moon|" + MOON, "Sky|Moon|" + MOON), {1, 0, 0, 0, 0}, report(0, 0, 0, 1, 0)},
    {"RenamedOnlineOntoAnExistingName",
     [](Baseline& t) { t.server.move_graphic(t.id_of("Star"), "Sun", "My Uploads"); },
     with(without(BASE_LOCAL, "Star.svg"), "Sun (2).svg", STAR),
     replace(BASE_ONLINE, "My Uploads|Star|" + STAR, "My Uploads|Sun|" + STAR), {1, 0, 0, 0, 0},
     report(0, 0, 0, 1, 0)},
    {"DeletedHereIsRemembered", [](Baseline& t) { fs::remove(t.folder / "Sun.svg"); }, without(BASE_LOCAL, "Sun.svg"),
     BASE_ONLINE, {1, 0, 0, 0, 0}, report(0, 0, 0, 0, 0),
     [](Baseline& t, const graphics::GraphicsOutcome& o) {
         // The graphic stays online and its id is handed back as skipped. That memory is what
         // keeps the next run from treating it as a new graphic to download.
         EXPECT_EQ(o.skipped, std::vector<std::string>{t.id_of("Sun")});
     }},
    {"DeletedOnlineGoesToTheHoldingFolder", [](Baseline& t) { t.server.remove_graphic(t.id_of("Star")); },
     without(BASE_LOCAL, "Star.svg"), replace(BASE_ONLINE, "My Uploads|Star|" + STAR, ""), {1, 0, 0, 0, 0},
     report(0, 0, 0, 0, 1),
     [](Baseline& t, const graphics::GraphicsOutcome&) {
         // The size is asserted before the first entry is read, so a failed move ends the check
         // instead of reading past an empty list. The name is compared by its end because the time
         // of the move stands in front.
         auto entries = t.holding_entries();
         ASSERT_EQ(entries.size(), 1u);
         EXPECT_EQ(GraphicsTest::read(entries[0]), STAR);
         EXPECT_TRUE(entries[0].filename().string().ends_with("-Star.svg")) << entries[0];
     }},
    {"DeletedOnlineAfterAnEditHereIsUploadedAgain",
     [](Baseline& t) {
         // The edit here outweighs the deletion online. The old graphic is gone, so the content
         // cannot be sent as a replacement: it goes up as a new graphic with one POST, and the
         // holding folder stays empty.
         t.server.remove_graphic(t.id_of("Star"));
         t.put("Star.svg", "<svg>mine</svg>");
     },
     with(BASE_LOCAL, "Star.svg", "<svg>mine</svg>"),
     replace(BASE_ONLINE, "My Uploads|Star|" + STAR, "My Uploads|Star|<svg>mine</svg>"), {1, 0, 1, 0, 0},
     report(1, 0, 0, 0, 0), [](Baseline& t, const graphics::GraphicsOutcome&) { EXPECT_TRUE(t.holding_entries().empty()); }},
    {"NewOnBothSides",
     [](Baseline& t) {
         // The two additions have nothing in common, so one download and one upload are expected.
         // The collection Sky has no folder here yet and the download has to make it.
         t.server.add_graphic("Comet", "Sky", "<svg>comet</svg>");
         t.put("Logos/New.svg", "<svg>new</svg>");
     },
     with(with(BASE_LOCAL, "Sky/Comet.svg", "<svg>comet</svg>"), "Logos/New.svg", "<svg>new</svg>"),
     replace(replace(BASE_ONLINE, "", "Sky|Comet|<svg>comet</svg>"), "", "Logos|New|<svg>new</svg>"), {1, 1, 1, 0, 0},
     report(1, 1, 0, 0, 0)},
};

}  // namespace

// Runs the row twice over: the first run must bring both sides to the expected end, and the second
// must find nothing to do. The second one catches a state that was recorded wrongly although the
// files look right.
TEST_P(GraphicsCases, OneRunBringsBothSidesInStep) {
    const Case& c = GetParam();
    make_baseline();
    // Asserted rather than expected: if the baseline is already wrong, the row's own comparisons
    // would fail for a reason that has nothing to do with its change.
    ASSERT_EQ(local(), BASE_LOCAL);
    ASSERT_EQ(online_of(server), BASE_ONLINE);

    c.change(*this);
    auto out = run();
    EXPECT_EQ(local(), c.local_after);
    EXPECT_EQ(online_of(server), c.online_after);
    EXPECT_EQ(counts(), c.counts);
    EXPECT_EQ(out.report, c.report);
    EXPECT_TRUE(out.complete);
    // The message after << is evaluated only when the check fails, which is when there is at least
    // one error; front() on an empty list would be undefined.
    EXPECT_TRUE(out.errors.empty()) << out.errors.front().message;
    // Called before the next run, so that it sees the state, the skipped ids and the holding
    // folder as the run under test left them.
    if (c.also) c.also(*this, out);

    // Whatever happened, the next run finds both sides in step: only the listing.
    auto again = run();
    // counts() covers the latest run alone, so the requests of the baseline and of the change are
    // not in it.
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
    EXPECT_EQ(again.report, GraphicsReport{});
    EXPECT_EQ(local(), c.local_after);
}

// Names each test after its row. Google Test needs these names to be unique and made of letters,
// digits and underscores, so a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, GraphicsCases, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(Baseline, FirstRunBothWaysUploadsAndDownloadsEachGraphicOnce) {
    make_baseline();
    EXPECT_EQ(local(), BASE_LOCAL);
    EXPECT_EQ(online_of(server), BASE_ONLINE);
    EXPECT_EQ(counts(), (Counts{1, 2, 2, 0, 0}));
    EXPECT_EQ(first.report, report(2, 2, 0, 0, 0));
    // Two, although four graphics are online by the end: the count is that of the listing, read
    // before this run uploads its own two files.
    EXPECT_EQ(first.remote_count, 2u);
    auto s = state();
    EXPECT_EQ(s.device_id, device.id);
    EXPECT_EQ(s.items.size(), 4u);
    // The upload names the file and its collection: empty for the top level.
    auto posts = server.requests("/api/sync/v1/graphics");
    // Listing and upload share one path, so the method tells them apart. Both query values are
    // dereferenced, so the collection has to be sent even when it is empty: "Sun.svg" gives
    // "Sun.svg@" and "Logos/Acme.svg" gives "Acme.svg@Logos".
    std::set<std::string> sent;
    for (const auto& r : posts)
        if (r.method == "POST") sent.insert(*r.query_value("fileName") + "@" + *r.query_value("collection"));
    EXPECT_EQ(sent, (std::set<std::string>{"Acme.svg@Logos", "Sun.svg@"}));
    // Progress: the opening call, then one per file of each pass, never done == total.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().done, 0u);
    EXPECT_EQ(progress.front().total, 0u);
    for (const auto& p : progress) {
        EXPECT_EQ(p.stage, "graphics");
        // The opening call has a total of 0 and would fail the comparison below. In the later
        // calls done counts the files before the current one, so with two files it goes 0, 1 and
        // does not reach 2.
        if (p.total) {
            EXPECT_LT(p.done, p.total);
        }
    }
}

TEST_F(Baseline, DeletedHereStaysDeletedAndIsAdoptedWhenItComesBack) {
    make_baseline();
    const std::string sun = id_of("Sun");
    fs::remove(folder / "Sun.svg");
    run();
    EXPECT_EQ(skipped, std::set<std::string>{sun});
    // The run that matters: Sun is still online and has no file here, which looks just like a new
    // graphic, and yet no GET may follow.
    run();
    EXPECT_FALSE(fs::exists(folder / "Sun.svg"));
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
    // The same content put back in the same collection is the same graphic again.
    put("Sun.svg", SUN);
    auto out = run();
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
    // Four items again means Sun is tracked once more under its old id. It was matched by content
    // with the graphic still online, so no POST was needed and no second Sun appears there.
    ASSERT_EQ(state().items.size(), 4u);
    EXPECT_EQ(out.report, GraphicsReport{});
}

// A graphic deleted here is forgotten only once config.json holds its skip: while that cannot be
// stored it stays tracked (never downloaded again), and the next run tries again.
TEST_F(GraphicsTest, AGraphicDeletedHereStaysTrackedWhileItsSkipCannotBeStored) {
    server.add_graphic("Star", "My Uploads", STAR);
    run();
    const std::string star = id_of("Star");
    fs::remove(folder / "Star.svg");
    // An opening brace alone is not valid JSON, so the config can be neither read nor changed, and
    // the skip has no place to go.
    std::ofstream(data / "config.json") << "{";  // does not read

    auto out = run();
    EXPECT_TRUE(out.skipped.empty());
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].operation, config::FontOperation::Remove);
    EXPECT_EQ(out.errors[0].file_name, "Star.svg");
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
    // Still tracked is the safeguard here: an item dropped without a stored skip would leave an
    // online graphic that nothing remembers, and the next run would bring the deleted file back.
    EXPECT_EQ(state().items.size(), 1u);

    fs::remove(data / "config.json");
    // Makes a readable config again with the device id the runs use, so the same deletion, still
    // waiting in the state, can now be completed.
    ASSERT_TRUE(config::mutate_config([&](config::AppConfig& c) { c.device_id = device.id; }).ok());
    out = run();
    EXPECT_EQ(out.skipped, std::vector<std::string>{star});
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
    EXPECT_TRUE(state().items.empty());
    auto stored = config::read_config();
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored->skipped_graphic_ids, std::set<std::string>{star});
}

// ---- the holding folder

TEST_F(Baseline, HoldingFolderEntriesCountThirtyDaysFromTheMove) {
    make_baseline();
    // Older than the thirty days already. If the move kept this time, the entry would be pruned as
    // soon as it arrived and the user would have no days at all to get it back.
    set_mtime_days_ago(folder / "Star.svg", 45);
    server.remove_graphic(id_of("Star"));
    run();
    auto entries = holding_entries();
    ASSERT_EQ(entries.size(), 1u);
    // 0.01 days is a little over 14 minutes, which leaves room for a slow machine and is still far
    // from 45 days.
    EXPECT_LT(age_days(entries[0]), 0.01) << "the move must not keep the file's old time";

    // Pruning goes by each entry's own time, files only.
    std::ofstream(holding() / "20200101-000000-young.svg") << "y";
    std::ofstream(holding() / "old.svg") << "o";
    fs::create_directories(holding() / "old folder");
    set_mtime_days_ago(holding() / "old.svg", 31);
    set_mtime_days_ago(holding() / "old folder", 90);
    run();
    EXPECT_FALSE(fs::exists(holding() / "old.svg"));
    EXPECT_TRUE(fs::exists(holding() / "20200101-000000-young.svg"));
    EXPECT_TRUE(fs::exists(holding() / "old folder"));
    EXPECT_TRUE(fs::exists(entries[0]));
    // Star's entry and the young file. The folder is still there but is not counted.
    EXPECT_EQ(graphics::removed_graphic_count(), 2u);
}

TEST_F(GraphicsTest, AHoldingFolderThatIsALinkIsNeverPruned) {
    const fs::path elsewhere = folder.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "old.svg") << "o";
    // Well past the thirty days, so the file would be deleted if pruning followed the link. Its
    // survival therefore shows that the link itself was noticed.
    set_mtime_days_ago(elsewhere / "old.svg", 400);
    fs::create_directories(data);
    fs::create_directory_symlink(elsewhere, holding());
    run();
    EXPECT_TRUE(fs::exists(elsewhere / "old.svg"));
    EXPECT_NE(log_text().find("Removed graphics is not a folder (it may be a link); nothing in it was deleted."),
              std::string::npos);
}

TEST_F(GraphicsTest, TwoEntriesOfOneNameInTheHoldingFolderBothStay) {
    server.add_graphic("Star", "My Uploads", STAR);
    server.add_graphic("Star", "Shapes", "<svg>other star</svg>");
    run();
    for (const auto& g : server.graphics()) server.remove_graphic(g.id);
    auto out = run();
    EXPECT_EQ(out.report.removed, 2u);
    // Both files are called "Star.svg" and are moved in one run, so the time in front can be the
    // same for both. The contents are compared because the names chosen to keep them apart are not
    // the point; a lost entry would show as a missing content.
    std::multiset<std::string> held;
    for (const auto& e : holding_entries()) held.insert(read(e));
    EXPECT_EQ(held, (std::multiset<std::string>{STAR, "<svg>other star</svg>"}));
    EXPECT_TRUE(local().empty());
    // An empty library that answers complete takes everything away: said once in the log.
    EXPECT_NE(log_text().find("The online graphics library is empty; 2 unchanged graphics were moved"),
              std::string::npos);
}

TEST_F(GraphicsTest, FilesWithLongNamesGoToTheHoldingFolderUnderNamesThatFit) {
    // 80 three-byte characters and one letter: the time in front would make 261 bytes.
    std::string stem;
    // 80 × 3 bytes, the letter and ".svg" make 245 bytes, which is a legal file name by itself.
    // Sixteen more bytes for the time and its dashes make the 261, over the 255 that a name may
    // have.
    for (int i = 0; i < 80; ++i) stem += "\u65e5";
    // The two names differ in their last letter only, which is what shortening from the end takes
    // away first. Both must still get an entry of their own.
    put(stem + "a.svg", "<svg>a</svg>");
    put(stem + "b.svg", "<svg>b</svg>");
    run();
    ASSERT_EQ(server.graphics().size(), 2u);
    for (const auto& g : server.graphics()) server.remove_graphic(g.id);
    auto out = run();
    EXPECT_EQ(out.report.removed, 2u);
    EXPECT_TRUE(out.errors.empty()) << out.errors[0].message;
    EXPECT_TRUE(local().empty());
    std::multiset<std::string> held;
    for (const auto& e : holding_entries()) {
        const std::string name = e.filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.ends_with(".svg")) << name;
        // Each character takes three bytes, so a cut at a byte count that ignores characters could
        // leave one or two stray bytes at the end.
        EXPECT_TRUE(util::utf8::valid(name)) << "cut inside a character";
        // The first 60 characters, 180 bytes, must survive the cut. The 180 is a multiple of
        // three, so the piece searched for is itself made of whole characters.
        EXPECT_NE(name.find(stem.substr(0, 60 * 3)), std::string::npos) << "the own name stays recognisable";
        held.insert(read(e));
    }
    EXPECT_EQ(held, (std::multiset<std::string>{"<svg>a</svg>", "<svg>b</svg>"}));
    // Nothing is uploaded again.
    run();
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
}

TEST_F(GraphicsTest, AFailedMoveToTheHoldingFolderIsTriedAgainAndNeverUploads) {
    server.add_graphic("Star", "My Uploads", STAR);
    run();
    server.remove_graphic(id_of("Star"));
    fs::create_directories(data);
    // A plain file stands where the holding folder belongs, so the folder cannot be made and the
    // move fails for as long as the file is there.
    std::ofstream(holding()) << "not a folder";

    // Twice, because the second run depends on what the first one recorded. Had the item been
    // dropped from the state after the failed move, "Star.svg" would look like a new file and be
    // uploaded, undoing the deletion made online.
    for (int i = 0; i < 2; ++i) {
        auto out = run();
        EXPECT_EQ(out.report.removed, 0u);
        ASSERT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(out.errors[0].operation, config::FontOperation::Remove);
        EXPECT_EQ(out.errors[0].file_name, "Star.svg");
        EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0})) << "the graphic deleted online is not uploaded again";
        EXPECT_EQ(get("Star.svg"), STAR);
        ASSERT_EQ(state().items.size(), 1u);
    }
    EXPECT_TRUE(server.graphics().empty());

    // With the obstacle gone the item still tracked is enough to finish the move, and only then
    // does it leave the state.
    fs::remove(holding());
    auto out = run();
    EXPECT_EQ(out.report.removed, 1u);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_TRUE(local().empty());
    ASSERT_EQ(holding_entries().size(), 1u);
    EXPECT_EQ(read(holding_entries()[0]), STAR);
    EXPECT_TRUE(state().items.empty());
}

class GraphicsOtherVolume : public GraphicsTest {
public:
    // Replaces the fixture's own SetUp, so the folders have to be set up here. /dev/shm is a
    // memory file system on Linux, separate from the one that ordinary folders are on.
    void SetUp() override { set_up_folders("/dev/shm"); }
};

// A rename cannot cross file systems, so the move has to be a copy followed by removing the
// original. The original may go only once the copy is whole, and a half-written copy must not be
// left as an entry.
TEST_F(GraphicsOtherVolume, HoldingFolderOnAnotherFileSystemGetsAWholeCopyFirst) {
    server.add_graphic("Star", "My Uploads", STAR);
    run();
    server.remove_graphic(server.graphics()[0].id);
    auto out = run();
    EXPECT_EQ(out.report.removed, 1u);
    EXPECT_TRUE(out.errors.empty());
    auto entries = holding_entries();
    ASSERT_EQ(entries.size(), 1u) << "no temporary file is left beside the entry";
    EXPECT_EQ(read(entries[0]), STAR);
    EXPECT_LT(age_days(entries[0]), 0.01);
    EXPECT_FALSE(fs::exists(folder / "Star.svg"));
}

// ---- a user working during the run

TEST_F(Baseline, AnEditDuringTheDownloadIsNeverOverwritten) {
    make_baseline();
    const std::string star = id_of("Star");
    server.set_graphic_content(star, "<svg>star online</svg>");
    // Stops the service in the middle of the download. At that point the run has already compared
    // both sides and decided to update "Star.svg", so the edit that follows is one it does not
    // know about.
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/" + star).hold());
    std::thread worker([&] { run(); });
    ASSERT_TRUE(server.await_held());
    put("Star.svg", "<svg>edited meanwhile</svg>");
    // Has to come before join(): the worker waits for the held reply and would not end otherwise.
    server.release_held();
    worker.join();
    EXPECT_EQ(get("Star.svg"), "<svg>edited meanwhile</svg>");

    // The next run sees both sides changed and keeps both.
    auto out = run();
    EXPECT_EQ(get("Star.svg"), "<svg>edited meanwhile</svg>");
    EXPECT_EQ(get("Star (2).svg"), "<svg>star online</svg>");
    EXPECT_EQ(out.report, report(1, 1, 0, 0, 0));
}

TEST_F(Baseline, AFileChangedSinceTheScanIsNotMovedToTheHoldingFolder) {
    make_baseline();
    run();  // the scan now knows Star.svg (it was downloaded after the first scan)
    server.remove_graphic(id_of("Star"));
    // An edit made after the scan, as the passes begin, keeping the size and the modification
    // time: only reading the file again before the move shows it.
    struct stat before {};
    // Notes the times of the file as the scan saw it, so that they can be put back after the edit.
    ASSERT_EQ(::stat((folder / "Star.svg").c_str(), &before), 0);
    bool edited = false;
    // Calls the sync directly because the test needs its own progress callback. That callback is a
    // way into the run on its own thread, between the scan and the moves, without a second thread
    // or a race.
    auto ran = graphics::sync_graphics(*client, device.id, skipped, [&](std::string_view, std::uint64_t, std::uint64_t total) {
        // A total of 0 marks the opening call, made before the scan's results are in use. The
        // first call with a total is the moment for the edit, and the flag keeps it to one.
        if (edited || total == 0) return;
        edited = true;
        // Fifteen bytes, just as long as the content it replaces. With the old times restored
        // below, neither size nor time gives the edit away, and a hash remembered from the scan
        // would still call the file unchanged.
        put("Star.svg", "<svg>STAR</svg>");
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "Star.svg").c_str(), times, 0), 0);
    });
    ASSERT_TRUE(ran.ok());
    ASSERT_TRUE(edited);
    const graphics::GraphicsOutcome& out = *ran;
    EXPECT_EQ(out.report.removed, 0u);
    EXPECT_TRUE(holding_entries().empty());
    EXPECT_EQ(get("Star.svg"), "<svg>STAR</svg>");
    // The next run uploads it as a new graphic.
    auto next = run();
    // The graphic was deleted online and the file differs from what was recorded, so it counts as
    // the user's own work and goes up under a new id.
    EXPECT_EQ(next.report.uploaded, 1u);
    EXPECT_EQ(online_of(server).count("My Uploads|Star|<svg>STAR</svg>"), 1u);
}

TEST_F(GraphicsTest, ADownloadNeverReplacesAFileThatAppearsAtItsName) {
    auto g = server.add_graphic("Star", "My Uploads", STAR);
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/" + g.id).hold());
    std::thread worker([&] { run(); });
    ASSERT_TRUE(server.await_held());
    // The name was free when the run planned the download and is taken by the time the bytes
    // arrive. The check therefore has to happen when the file is put in place, and the download
    // moves on to "Star (2).svg".
    put("Star.svg", "<svg>drawn meanwhile</svg>");
    server.release_held();
    worker.join();
    EXPECT_EQ(get("Star.svg"), "<svg>drawn meanwhile</svg>");
    EXPECT_EQ(get("Star (2).svg"), STAR);
    // Nothing hidden is left behind.
    EXPECT_EQ(local().size(), 2u);
}

// ---- early end

TEST_F(GraphicsTest, ARateLimitEndsEarlyAndTheNextRunContinuesWithoutRepeats) {
    for (int i = 0; i < 4; ++i) server.add_graphic("G" + std::to_string(i), "My Uploads", "<svg>" + std::to_string(i) + "</svg>");
    put("Mine.svg", "<svg>mine</svg>");
    // Two downloads go through, the third is refused.
    std::vector<std::string> ids;
    for (const auto& g : server.graphics()) ids.push_back(g.id);
    // Graphics are fetched in the order of the listing: G0 and G1 arrive, G2 is refused, and G3 is
    // not asked for.
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/" + ids[2]).status(429, R"({"error":"Slow down."})"));
    auto out = run();
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.last_error, std::string(graphics::BUSY));
    // Mine.svg was uploaded although the downloads were cut short, so the uploads come first.
    // Together with the two downloads that makes the three items in the state.
    EXPECT_EQ(out.report.uploaded, 1u);
    EXPECT_EQ(out.report.downloaded, 2u);
    EXPECT_EQ(state().items.size(), 3u);

    auto next = run();
    EXPECT_TRUE(next.complete);
    // G2 and G3 only. A third GET or a POST here would mean that finished work had not been
    // recorded before the early end.
    EXPECT_EQ(counts(), (Counts{1, 2, 0, 0, 0}));
    EXPECT_EQ(next.report, report(0, 2, 0, 0, 0));
    EXPECT_EQ(local().size(), 5u);
    EXPECT_EQ(server.graphics().size(), 5u);
}

TEST_F(Baseline, ARateLimitInTheTrackedPassLosesNoTracking) {
    make_baseline();
    put("Sun.svg", "<svg>sun 2</svg>");
    put("Logos/Acme.svg", "<svg>acme 2</svg>");
    // The pattern covers both edited files, but the fault answers once: the first PUT is refused
    // and the run ends before the second.
    server.fault(Fault::on("PUT", "/api/sync/v1/graphics/*").status(429, R"({"error":"Slow down."})"));
    auto out = run();
    EXPECT_FALSE(out.complete);
    // The refused file and the one not reached must both stay tracked. An item lost here would
    // look like a new file in the next run, which would post it and leave its old version online
    // as well.
    EXPECT_EQ(state().items.size(), 4u);
    auto next = run();
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(next.report.uploaded, 2u);
    EXPECT_EQ(server.graphics().size(), 4u) << "no duplicate upload";
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 2, 0}));
}

TEST_F(GraphicsTest, AnEarlyEndInTheMovedPassTracksEachPathOnce) {
    server.add_graphic("Star", "My Uploads", STAR);
    server.add_graphic("Moon", "My Uploads", MOON);
    server.add_graphic("Sun", "My Uploads", SUN);
    run();
    ASSERT_EQ(state().items.size(), 3u);
    const std::string star = id_of("Star"), moon = id_of("Moon"), sun = id_of("Sun");
    // Star deleted here, Moon renamed onto Star's name in other letter case, Sun renamed; the
    // rename of Sun is refused as busy after Moon's went through.
    fs::remove(folder / "Star.svg");
    // In lower case this is the path Star is still tracked under. When the run ends early, the
    // items not yet dealt with are carried over, and Star's old entry and Moon's new one would
    // then claim the same path.
    fs::rename(folder / "Moon.svg", folder / "star.svg");
    fs::rename(folder / "Sun.svg", folder / "Sunny.svg");
    server.fault(Fault::on("PATCH", "/api/sync/v1/graphics/" + sun).status(429, R"({"error":"Slow down."})"));
    auto out = run();
    EXPECT_FALSE(out.complete);
    std::map<std::string, std::string> tracked;  // lower-cased path -> id
    for (const auto& t : state().items) {
        std::string key = t.path;
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        // emplace() reports false when the key is already there, so two items whose paths differ
        // in letter case alone are caught.
        EXPECT_TRUE(tracked.emplace(key, t.id).second) << "tracked twice: " << t.path;
    }
    // Moon has its new path because its rename went through. Sun keeps the old path although the
    // file is now "Sunny.svg"; that difference is what makes the next run send the rename again.
    EXPECT_EQ(tracked, (std::map<std::string, std::string>{{"star.svg", moon}, {"sun.svg", sun}}));
    // Star, which no longer fits among the tracked items, is remembered as deleted here.
    EXPECT_EQ(out.skipped, std::vector<std::string>{star});

    auto next = run();
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(log_text().find("tracks"), std::string::npos) << log_text();
    EXPECT_EQ(next.report, report(0, 0, 0, 1, 0)) << "Sun moved; nothing uploaded, Star not downloaded again";
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 1}));
    EXPECT_EQ(online_of(server).count("My Uploads|Sunny|" + SUN), 1u);
    EXPECT_EQ(online_of(server).count("My Uploads|star|" + MOON), 1u);
}

TEST_F(GraphicsTest, TheThirdNetworkFailureInARowEndsTheRun) {
    for (int i = 0; i < 4; ++i) server.add_graphic("G" + std::to_string(i), "My Uploads", "<svg>" + std::to_string(i) + "</svg>");
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/*").drop().times(-1));
    auto out = run();
    EXPECT_FALSE(out.complete);
    // The first two dropped downloads count against their files. The third ends the run and is not
    // counted, so the fourth graphic is not tried.
    EXPECT_EQ(out.report.failed, 2u);
    EXPECT_EQ(out.errors.size(), 2u);
    // The run ends with the third failure's own message, no file name in front.
    EXPECT_EQ(out.last_error, out.errors.back().message);
    // A server error (not the network) is a per-file problem and never ends the run.
    server.clear_faults();
    // The same four graphics with an answer that does arrive. All four fail one by one and the run
    // still counts as complete, since the service can be reached.
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/*").status(500, R"({"error":"Broken."})").times(-1));
    auto again = run();
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.report.failed, 4u);
}

TEST_F(GraphicsTest, ARevokedCredentialOrPausedAccountEndsTheRunWithTheError) {
    server.add_graphic("Star", "My Uploads", STAR);
    server.fault(Fault::on("GET", "/api/sync/v1/graphics/*").status(401, R"({"error":"Revoked."})"));
    // Unlike a rate limit, which gives an outcome marked as not complete, a 401 comes back as the
    // error itself. try_run() is used because run() hands back an outcome.
    auto out = try_run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().http_status, 401);
    // The state is saved all the same.
    EXPECT_EQ(state().device_id, device.id);
}

// ---- the listing

TEST_F(GraphicsTest, ALibraryThatKeepsChangingIsLeftForLaterWithoutTouchingAnything) {
    server.add_graphic("Star", "My Uploads", STAR);
    server.fault(Fault::on("GET", "/api/sync/v1/graphics")
                     .status(409, R"({"error":"Changed.","code":"catalog_changed"})")
                     .times(4));
    auto out = run();
    // Four refusals use up the first attempt and three repeats, with the wait doubled each time.
    // After that the run gives up for now without treating it as an error.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms}));
    EXPECT_FALSE(out.complete);
    // No count rather than zero: the library was not read to its end, and a zero could be taken
    // for an empty one.
    EXPECT_FALSE(out.remote_count);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(data / "graphics-state.json"));
    EXPECT_NE(log_text().find(std::string(graphics::STILL_CHANGING)), std::string::npos);
}

TEST_F(GraphicsTest, PagesAreReadAsOneSnapshot) {
    server.set_page_size_limit(2);
    // A space, & and = mean something in a query string. Sent back without encoding, the value
    // would end at the & and the service would see a different snapshot.
    server.set_snapshot_prefix("a b&c=");
    for (int i = 0; i < 5; ++i) server.add_graphic("G" + std::to_string(i), "My Uploads", "<svg>" + std::to_string(i) + "</svg>");
    auto out = run();
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.remote_count, 5u);
    // Five graphics at two to a page: 2, 2 and 1.
    EXPECT_EQ(counts().list, 3u);
    // The snapshot goes back exactly as given, whatever characters it holds.
    for (const auto& r : server.requests("/api/sync/v1/graphics"))
        if (r.method == "GET" && r.query_value("after")) {
            EXPECT_EQ(r.query_value("snapshot"), "a b&c=g6");
        }
    EXPECT_EQ(local().size(), 5u);
}

TEST_F(GraphicsTest, ListingFailuresEndTheRunBeforeAnythingLocalIsTouched) {
    struct Row {
        std::function<void(fake::Cindral&)> set_up;
        std::string message;
    };
    // Served for every listing request, so each page names the same next cursor and has no
    // graphics. Following it would go round for ever; the run must notice that it gets no further.
    // The page even claims to be complete, which must not hide that.
    const std::string page_one = R"({"graphics":[],"snapshot":"s","nextCursor":"00000000-0000-4000-8000-000000000001","complete":true})";
    std::vector<Row> rows = {
        {[](fake::Cindral& s) { s.set_graphics_incomplete(true); }, std::string(graphics::LIBRARY_INCOMPLETE)},
        {[&](fake::Cindral& s) { s.fault(Fault::on("GET", "/api/sync/v1/graphics").status(200, page_one).times(-1)); },
         std::string(graphics::PAGINATION_INCONSISTENT)},
        {[](fake::Cindral& s) {
             // The graphic has an id and none of its other fields. The reply is refused as a whole
             // instead of being read as a library with that entry left out.
             s.fault(Fault::on("GET", "/api/sync/v1/graphics").status(200, R"({"graphics":[{"id":"x"}],"snapshot":"s","complete":true})"));
         },
         std::string(api::UNREADABLE_REPLY)},
    };
    for (const Row& row : rows) {
        // The rows share one service and some faults have no end, so what the last row set up has
        // to be cleared or it would answer for this one.
        server.clear_faults();
        server.set_graphics_incomplete(false);
        row.set_up(server);
        auto out = try_run();
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, row.message);
        EXPECT_FALSE(fs::exists(data / "graphics-state.json"));
    }
}

// ---- names and stored paths that must not escape

TEST_F(GraphicsTest, HostileNamesFromTheServiceStayInsideTheFolder) {
    const std::string long_name(300, 'x');
    const std::string cjk = [] {
        std::string s;
        // 100 characters but 300 bytes. File names are limited to 255 bytes, so shortening by
        // characters would let this one through. It is used as the collection too, which tests the
        // folder name as well.
        for (int i = 0; i < 100; ++i) s += "\xE6\xBC\xA2";  // 漢, 3 bytes
        return s;
    }();
    server.add_graphic("..", "My Uploads", "<svg>1</svg>");
    server.add_graphic("../../escape", "../..", "<svg>2</svg>");
    server.add_graphic("/etc/passwd", "/abs", "<svg>3</svg>");
    // The length is given because the text holds a zero byte: 3 + 1 + 4 = 8. Without it the string
    // would end at "nul" and the case would test nothing special.
    server.add_graphic(std::string("nul\0name", 8), "a\\b", "<svg>4</svg>");
    server.add_graphic(long_name, "My Uploads", "<svg>5</svg>");
    server.add_graphic(cjk, cjk, "<svg>6</svg>");
    auto out = run();
    EXPECT_EQ(out.report.downloaded, 6u);
    EXPECT_TRUE(out.errors.empty()) << out.errors.front().message;
    auto files = local();
    EXPECT_EQ(files.size(), 6u);
    for (const auto& [rel, bytes] : files) {
        // Goes through the path part by part, since both the ban on ".." and the 255 bytes apply
        // to each folder name as well as to the file name.
        for (const auto& part : fs::path(rel)) {
            EXPECT_NE(part, "..") << rel;
            EXPECT_LE(part.string().size(), 255u) << rel;
        }
    }
    EXPECT_FALSE(fs::exists(folder.parent_path() / "escape.svg"));
    // The names here had to differ from those online. An empty report shows that this is not
    // mistaken for a rename by the user and sent back to the service.
    EXPECT_EQ(run().report, GraphicsReport{});
}

TEST_F(GraphicsTest, ACollectionFolderThatIsALinkOrAFileCostsNoDownload) {
    const fs::path elsewhere = folder.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(folder);
    // Following this link would write outside the graphics folder. The link and the plain file are
    // found before the GET, so graphics that have no place to go cost no request in either run.
    fs::create_directory_symlink(elsewhere, folder / "Linked");
    std::ofstream(folder / "Plain") << "a file";
    server.add_graphic("Acme", "Linked", ACME);
    server.add_graphic("Moon", "Plain/Night", MOON);
    for (int i = 0; i < 2; ++i) {
        auto out = run();
        EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0})) << "run " << i;
        ASSERT_EQ(out.errors.size(), 2u);
        std::set<std::string> messages;
        for (const auto& e : out.errors) {
            EXPECT_EQ(e.operation, config::FontOperation::Install);
            messages.insert(e.message);
        }
        // The two messages name different things: for the link the whole path that passes through
        // it, for the file just the part that is in the way.
        EXPECT_EQ(messages, (std::set<std::string>{"\"Linked/Acme.svg\" passes through a symbolic link.",
                                                   "\"Plain\" is not a folder."}));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(read(folder / "Plain"), "a file");
}

// After a download the next graphic downloads while this one is placed: asked before its turn,
// one request at a time in the listing's order; a graphic that cannot be placed is never asked
// for. Without a thread for it, each graphic downloads in its turn.
TEST_F(GraphicsTest, TheNextGraphicDownloadsWhileOneIsPlaced) {
    fs::create_directories(folder);
    std::ofstream(folder / "Plain") << "a file";
    server.add_graphic("Acme", "My Uploads", ACME);
    server.add_graphic("Moon", "Plain/Night", MOON);  // its folder is a file
    server.add_graphic("Star", "My Uploads", STAR);
    server.add_graphic("Sun", "Shapes", SUN);
    // Ids in the order they were asked for. The prefix with its closing slash is 22 characters
    // long, and the remainder is the id; the listing has no such slash and is left out.
    auto asked = [&] {
        std::vector<std::string> ids;
        for (const auto& r : server.requests())
            if (r.method == "GET" && r.path.starts_with("/api/sync/v1/graphics/")) ids.push_back(r.path.substr(22));
        return ids;
    };
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "with a thread" : "out of threads");
        // Both rounds must start from nothing. The folder, the state and the caches would
        // otherwise let the second round find everything in step, and the old requests would still
        // be in the log that asked() reads.
        fs::remove_all(folder);
        fs::remove_all(data);
        fs::create_directories(folder);
        std::ofstream(folder / "Plain") << "a file";
        graphics::reset_caches();
        server.clear_log();
        if (!threads) util::test_hooks::fail_thread_starts(100);
        // Stays empty if the callback below never sees Sun's turn, so the comparison fails instead
        // of passing on a default.
        std::optional<std::size_t> asked_at_suns_turn;
        auto out = graphics::sync_graphics(*client, device.id, {}, [&](std::string_view, std::uint64_t done, std::uint64_t total) {
            // The four graphics take their turns at done 0 to 3, so 3 is Sun's turn. By then Acme
            // and Star have been asked for and Moon has been passed over: two requests, or three
            // if Sun was fetched ahead.
            if (total != 4 || done != 3) return;
            // With a thread, Sun is asked while the run waits here. Without one, the run's own
            // thread, held here, is the only one that asks: what it asked so far is all there is.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // The wait has a deadline so that a run which does not fetch ahead fails the count
            // below instead of hanging the test.
            while (threads && asked().size() < 3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            asked_at_suns_turn = asked().size();
        });
        // Switched off before the first assertion, which could leave the test early and let thread
        // starts go on failing for others.
        util::test_hooks::fail_thread_starts(0);
        ASSERT_TRUE(out.ok()) << out.error().message;
        EXPECT_EQ(asked_at_suns_turn, threads ? 3u : 2u);
        EXPECT_EQ(asked(), (std::vector<std::string>{id_of("Acme"), id_of("Star"), id_of("Sun")}));
        EXPECT_EQ(out->report.downloaded, 3u);
        ASSERT_EQ(out->errors.size(), 1u);
        EXPECT_EQ(out->errors[0].message, "\"Plain\" is not a folder.");
        EXPECT_EQ(local(), (std::map<std::string, std::string>{
                               {"Acme.svg", ACME}, {"Plain", "a file"}, {"Shapes/Sun.svg", SUN}, {"Star.svg", STAR}}));
    }
}

TEST_F(Baseline, ATamperedStateFileNeverMovesOrWritesOutsideTheFolder) {
    make_baseline();
    // A file outside the graphics folder that the state file claims as a tracked graphic.
    const fs::path outside = folder.parent_path() / "outside.svg";
    // Holds the very bytes recorded for Star. A check of the content would therefore let the file
    // be moved, and the path itself has to be what stops it.
    std::ofstream(outside) << STAR;
    auto s = state();
    ASSERT_FALSE(s.items.empty());
    for (auto& t : s.items)
        if (t.name == "Star") t.path = "../outside.svg";
    // The same graphic tracked twice on one path.
    s.items.push_back(s.items.front());
    s.items.back().id = "00000000-0000-4000-8000-00000000000f";
    ASSERT_TRUE(graphics::save_state(s).ok());
    // Deleting Star online is what would send its tracked path to the holding folder, so this is
    // the step that would carry off the outside file.
    server.remove_graphic(id_of("Star"));
    server.set_graphic_content(id_of("Sun"), "<svg>sun online</svg>");
    auto out = run();
    EXPECT_EQ(read(outside), STAR);
    EXPECT_TRUE(holding_entries().empty());
    ASSERT_FALSE(out.errors.empty());
    EXPECT_EQ(out.errors[0].file_name, "outside.svg");
    for (const auto& t : state().items) EXPECT_EQ(t.path.find(".."), std::string::npos);
    std::set<std::string> paths;
    for (const auto& t : state().items) EXPECT_TRUE(paths.insert(t.path).second) << t.path;
    EXPECT_EQ(get("Sun.svg"), "<svg>sun online</svg>");
}

// The journal of a run stopped before it saved the state: its notes apply after the saved state,
// a line cut short is passed over and never joins the next note, and a reset drops what came
// before it. The next save folds it away.
TEST_F(GraphicsTest, AStoppedRunsJournalAppliesAfterTheSavedStateAndSurvivesATornLine) {
    using graphics::HeldGraphic;
    using graphics::TrackedGraphic;
    // The one character completes the id and, repeated 64 times, stands in for the hash, so items
    // made with different characters differ in both.
    auto item = [](char n, std::string path) {
        return TrackedGraphic{std::string("00000000-0000-4000-8000-00000000000") + n, std::move(path),
                              std::string(64, n), "G", "My Uploads"};
    };
    const HeldGraphic held{"Copy.svg", std::string(64, 'h'), "duplicate"};
    ASSERT_TRUE(graphics::save_state({device.id, {item('1', "One.svg"), item('2', "Two.svg")}, {held}}).ok());
    {
        graphics::detail::StateJournal journal;
        ASSERT_TRUE(journal.item(item('3', "Three.svg")).ok());
        // Only the id matters for a drop, so the item is built with an empty path.
        ASSERT_TRUE(journal.drop(item('1', "").id).ok());
        ASSERT_TRUE(journal.item(item('4', "two.svg")).ok());  // the same path in other letter case
    }
    // Paths are compared without regard to letter case, so item 4 takes the place of item 2. Item
    // 1 is dropped, item 3 is added, and the held file, which no note mentions, stays as it was
    // saved.
    EXPECT_EQ(state(), (graphics::GraphicsState{device.id, {item('3', "Three.svg"), item('4', "two.svg")}, {held}}));

    // Cut short in the middle of a note, as by a power cut; the next run's notes follow it.
    std::ofstream(data / "graphics-state.journal", std::ios::app) << R"({"item":{"id":"00000000-0000-4000-8000-0000000)";
    {
        graphics::detail::StateJournal journal;
        ASSERT_TRUE(journal.item(item('5', "Five.svg")).ok());
        ASSERT_TRUE(journal.held(HeldGraphic{"Copy.svg", std::string(64, 'h'), "Refused."}).ok());
    }
    EXPECT_EQ(state().items,
              (std::vector<TrackedGraphic>{item('3', "Three.svg"), item('4', "two.svg"), item('5', "Five.svg")}));
    // One entry and not two: a note for a path that is already held replaces the earlier one, here
    // with a new reason.
    EXPECT_EQ(state().held, (std::vector<HeldGraphic>{{"Copy.svg", std::string(64, 'h'), "Refused."}}));

    // A run that started afresh (another pairing) notes that before its first step.
    const std::string other = "00000000-0000-4000-8000-0000000000aa";
    {
        graphics::detail::StateJournal journal;
        // Everything noted or saved earlier goes, the held file included, and the state belongs to
        // the new device id from here on.
        journal.reset_to(other);
        ASSERT_TRUE(journal.item(item('6', "Six.svg")).ok());
    }
    const graphics::GraphicsState now{other, {item('6', "Six.svg")}, {}};
    EXPECT_EQ(state(), now);

    ASSERT_TRUE(graphics::save_state(state()).ok());
    EXPECT_FALSE(fs::exists(data / "graphics-state.journal"));
    // Without this the comparison could be answered from memory; now it has to come from the saved
    // file.
    graphics::reset_caches();
    EXPECT_EQ(state(), now);
}

// A step that cannot be recorded is the last one the run takes: here the journal's place is taken
// by a folder while the first upload is in flight.
TEST_F(GraphicsTest, AStepThatCannotBeRecordedIsTheLastOfTheRun) {
    put("A.svg", "<svg>a</svg>");
    put("B.svg", "<svg>b</svg>");
    server.fault(Fault::on("POST", "/api/sync/v1/graphics").hold());
    // Filled by the running thread and read only after join(), so it needs no lock. The optional
    // is there because a Result has no value until the run has ended.
    std::optional<util::Result<graphics::GraphicsOutcome, error::AppError>> out;
    std::thread running([&] { out.emplace(try_run()); });
    // Kept in a variable and asserted after join(). Leaving the test here would destroy a thread
    // that is still running, which ends the whole program.
    const bool held = server.await_held(1, 10s);
    // The inner folder matters: an empty folder could simply be removed, while one with something
    // in it makes both writing and removing the journal fail.
    fs::create_directories(data / "graphics-state.journal" / "in the way");
    server.release_held();
    running.join();
    ASSERT_TRUE(held);
    // A.svg had already been sent when the journal failed. B.svg must not follow, because another
    // unrecorded upload could be repeated by the next run.
    EXPECT_EQ(counts().post, 1u);
    EXPECT_EQ(server.graphics().size(), 1u);
    ASSERT_TRUE(out);
    // The state is saved all the same; the journal cannot be removed, which fails the run.
    EXPECT_FALSE(out->ok());
    // Clears the obstacle so that the state can be read. Its one item is the upload that could not
    // be noted in the journal.
    fs::remove_all(data / "graphics-state.journal");
    EXPECT_EQ(state().items.size(), 1u);
}

TEST_F(GraphicsTest, AStateFileThatCannotBeReadEndsTheRunAndIsLeftAlone) {
    fs::create_directories(data);
    // Valid JSON, but the item has no hash, name or collection and there is no device id. Taking
    // it for an empty state would lose all tracking, so the run stops and the file keeps its exact
    // bytes.
    std::ofstream(data / "graphics-state.json") << R"({"items":[{"id":"00000000-0000-4000-8000-000000000001","path":"a.svg"}]})";
    auto out = try_run();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().message.starts_with("Could not parse ")) << out.error().message;
    EXPECT_EQ(read(data / "graphics-state.json"),
              R"({"items":[{"id":"00000000-0000-4000-8000-000000000001","path":"a.svg"}]})");
}

// ---- letter case

TEST_F(GraphicsTest, CaseTwinsGetAProblemAndNoNameLandsBesideThem) {
    put("Star.svg", "<svg>upper</svg>");
    put("star.svg", "<svg>lower</svg>");
    server.add_graphic("STAR", "My Uploads", STAR);
    auto out = run();
    // One of the twins goes up and the other is reported. Two graphics whose names differ in
    // letter case alone would end up on one path wherever file names ignore case.
    EXPECT_EQ(out.report.uploaded, 1u);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_NE(out.errors[0].message.find("letter case"), std::string::npos);
    // The download takes a name no twin has.
    EXPECT_EQ(get("STAR (2).svg"), STAR);
    auto again = run();
    EXPECT_EQ(again.errors.size(), 1u) << "said every run, never silently waiting";
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
}

TEST_F(GraphicsTest, NoDownloadLandsBesideAnUntrackedFileOfTheSameNameInOtherLetterCase) {
    // Untracked because its upload is refused, or because it is too large to sync.
    put("star.svg", "<svg>mine</svg>");
    // One byte over the size limit. The file is never uploaded or tracked, so its name has to be
    // found by looking at the folder and not at the state.
    put("MOON.svg", std::string(10'000'001, 'x'));
    server.fault(Fault::on("POST", "/api/sync/v1/graphics").status(500, R"({"error":"Broken."})").times(-1));
    server.add_graphic("Star", "My Uploads", STAR);
    server.add_graphic("moon", "My Uploads", MOON);
    auto out = run();
    EXPECT_EQ(out.report.downloaded, 2u);
    auto files = local();
    // Taken out so that the expected map needs no ten million bytes.
    files.erase("MOON.svg");
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"star.svg", "<svg>mine</svg>"}, {"Star (2).svg", STAR}, {"moon (2).svg", MOON}}));
}

TEST_F(GraphicsTest, DownloadsGoIntoTheFolderOfTheSameNameInAnyLetterCase) {
    put("logos/acme/Old.svg", "<svg>old</svg>");
    // The path is matched folder by folder: Logos finds "logos", ACME finds "acme" inside it, and
    // Big has no match and is made as spelt online.
    server.add_graphic("Star", "Logos/ACME/Big", STAR);
    server.add_graphic("Moon", "LOGOS", MOON);
    auto out = run();
    EXPECT_EQ(out.report, report(1, 2, 0, 0, 0));
    EXPECT_EQ(local(), (std::map<std::string, std::string>{{"logos/Moon.svg", MOON},
                                                           {"logos/acme/Big/Star.svg", STAR},
                                                           {"logos/acme/Old.svg", "<svg>old</svg>"}}));
    run();
    // The folders differ from the collections in letter case, and that must not count as a move:
    // no PATCH follows and no file is renamed.
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
}

// ---- the other rules of the run

TEST_F(Baseline, AnotherPairingOrAMissingFolderStartsTrackingAfresh) {
    make_baseline();
    auto s = state();
    // The saved state now seems to come from another pairing, so its items say nothing about this
    // one. They are dropped, and the files are matched with the online graphics by content
    // instead.
    s.device_id = "00000000-0000-4000-8000-0000000000aa";
    ASSERT_TRUE(graphics::save_state(s).ok());
    auto out = run();
    // Every file is adopted by content again: nothing sent, nothing fetched.
    EXPECT_EQ(out.report, GraphicsReport{});
    EXPECT_EQ(state().device_id, device.id);
    EXPECT_EQ(state().items.size(), 4u);

    // With four tracked items and no files, this could be read as the user deleting everything. A
    // folder that is missing altogether is taken as lost instead, so all four come back and none
    // is skipped.
    fs::remove_all(folder);
    auto restored = run();
    EXPECT_EQ(restored.report, report(0, 4, 0, 0, 0));
    EXPECT_EQ(local(), BASE_LOCAL);
    EXPECT_TRUE(holding_entries().empty());
    EXPECT_NE(log_text().find("The graphics folder was missing; restoring it from the library."), std::string::npos);
}

TEST_F(GraphicsTest, TooLargeFilesAreReportedEveryRun) {
    put("Big.svg", std::string(10'000'001, 'x'));
    // Exactly at the limit, which still counts as fitting; "Big.svg" is a single byte larger. The
    // two together pin down the boundary.
    put("Fits.svg", std::string(10'000'000, 'y'));
    for (int i = 0; i < 2; ++i) {
        auto out = run();
        ASSERT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(out.errors[0].file_name, "Big.svg");
        EXPECT_EQ(out.errors[0].message, graphics::TOO_LARGE);
        // For a problem with one file the last error puts its name in front, unlike the errors
        // that end a whole run.
        EXPECT_EQ(out.last_error, "Big.svg: " + std::string(graphics::TOO_LARGE));
    }
    EXPECT_EQ(server.graphics().size(), 1u);
}

TEST_F(GraphicsTest, DuplicatesAndRefusedFilesStayHeldWithoutRequests) {
    // Has the service answer for content it already holds. The second file is posted like the
    // first, but yields no item of its own and is held as a duplicate.
    server.set_graphics_match_content(true);
    put("One.svg", STAR);
    put("Two.svg", STAR);
    auto out = run();
    EXPECT_EQ(counts().post, 2u);
    auto s = state();
    EXPECT_EQ(s.items.size(), 1u);
    ASSERT_EQ(s.held.size(), 1u);
    EXPECT_EQ(s.held[0].reason, "duplicate");

    put("Bad.svg", "<svg>bad</svg>");
    server.fault(Fault::on("POST", "/api/sync/v1/graphics")
                     .status(422, R"({"error":"This file is not a valid SVG.","code":"verification_failed"})"));
    out = run();
    // The refusal counts as a failure once. The file is then held with the service's own words as
    // the reason, and later runs pass it over without a request.
    EXPECT_EQ(out.report.failed, 1u);
    ASSERT_EQ(state().held.size(), 2u);
    EXPECT_EQ(state().held[1].reason, "This file is not a valid SVG.");

    run();
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0, 0}));
    EXPECT_EQ(state().held.size(), 2u);
    // Edited, a held file is tried again.
    put("Bad.svg", "<svg>good</svg>");
    run();
    EXPECT_EQ(counts().post, 1u);
    EXPECT_EQ(state().held.size(), 1u);
}

TEST_F(GraphicsTest, APlanLimitStopsFurtherUploadsButNotAdoption) {
    server.add_graphic("Known", "My Uploads", STAR);
    put("A.svg", "<svg>a</svg>");
    put("B.svg", "<svg>b</svg>");
    put("Known.svg", STAR);
    server.fault(Fault::on("POST", "/api/sync/v1/graphics")
                     .status(403, R"({"error":"Your plan supports 1 graphic.","code":"storage_limit"})"));
    auto out = run();
    // B.svg would meet the same limit, so it is not tried. The limit is no fault of a file either:
    // nothing counts as failed, and the service's message stands without a file name.
    EXPECT_EQ(counts().post, 1u);
    EXPECT_EQ(out.report.failed, 0u);
    EXPECT_EQ(out.last_error, "Your plan supports 1 graphic.");
    // Adoption needs no upload: Known.svg matches the online graphic by content and is tracked
    // although the plan is full.
    EXPECT_EQ(state().items.size(), 1u) << "Known.svg adopted";
}
