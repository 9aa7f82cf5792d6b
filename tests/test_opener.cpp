// Opening and revealing: file URIs of any bytes, and the folder opened when no file manager shows
// the file.
#include <gtest/gtest.h>

#include "platform/opener.h"

// Bytes are escaped one at a time. A space becomes %20, while # and ? become %23 and %3F because
// left raw they would start a fragment or a query and cut the path short. The lone byte 0xE9 is
// not valid UTF-8, yet it still maps to %E9. A relative path gives an error, not a guess at a base
// folder.
TEST(Opener, FileUrisEscapeWhatIsNotPlainText) {
    EXPECT_EQ(*platform::file_uri("/home/u/Cindral/a b#?.svg"), "file:///home/u/Cindral/a%20b%23%3F.svg");
    EXPECT_EQ(*platform::file_uri("/home/u/Caf\xe9"), "file:///home/u/Caf%E9");
    EXPECT_FALSE(platform::file_uri("relative/path").ok());
}

TEST(Opener, RevealFallsBackToTheFolderWhenNoFileManagerAnswers) {
    std::vector<std::string> shown, opened;
    auto open = [&](const std::string& uri) -> util::Status<> {
        opened.push_back(uri);
        return {};
    };
    // Returning true means a file manager showed the file, so the folder must not be opened as
    // well.
    auto answering = [&](const std::string& uri) {
        shown.push_back(uri);
        return true;
    };
    ASSERT_TRUE(platform::reveal_with("/home/u/Cindral/logo.svg", answering, open).ok());
    EXPECT_EQ(shown, std::vector<std::string>{"file:///home/u/Cindral/logo.svg"});
    EXPECT_TRUE(opened.empty());

    auto silent = [](const std::string&) { return false; };
    ASSERT_TRUE(platform::reveal_with("/home/u/Cindral/logo.svg", silent, open).ok());
    // The fallback drops the last component, logo.svg, and opens its parent.
    EXPECT_EQ(opened, std::vector<std::string>{"file:///home/u/Cindral"});

    auto refusing = [](const std::string&) -> util::Status<> { return util::err("No application."); };
    // An error from the fallback reaches the caller unchanged.
    EXPECT_EQ(platform::reveal_with("/home/u/x.svg", silent, refusing).error(), "No application.");
}

TEST(Opener, TheInstalledOpenerIsTheOneUsed) {
    std::vector<std::string> seen;
    platform::use_opener({[&](const std::string& uri) -> util::Status<> {
                              seen.push_back(uri);
                              return {};
                          },
                          [&](const std::filesystem::path& p) -> util::Status<> {
                              seen.push_back("reveal " + p.string());
                              return {};
                          }});
    ASSERT_TRUE(platform::open_uri("https://cindral.example/").ok());
    ASSERT_TRUE(platform::open_path("/tmp/a b").ok());
    ASSERT_TRUE(platform::reveal("/tmp/x.svg").ok());
    // open_path turns the path into a URI and shares the first function with open_uri; reveal
    // hands its path over as it is.
    EXPECT_EQ(seen, (std::vector<std::string>{"https://cindral.example/", "file:///tmp/a%20b", "reveal /tmp/x.svg"}));
    // The installed functions refer to the local `seen`, so the desktop opener is put back before
    // it goes away.
    platform::use_opener(platform::desktop_opener());
}
