/*
 * Checks folder lookup, font loading and OS naming by setting environment variables and scratch
 * files to known values and comparing the results. Environment changes go through a scope guard,
 * which puts the previous value back when a test ends. The environment and the unknown-home switch
 * belong to the whole process, so these tests must run one after another within it. The font test
 * also needs a real DejaVu font installed on the machine.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/diagnostics.h"
#include "platform/folders.h"
#include "platform/font_engine.h"
#include "platform/home.h"
#include "platform/os_release.h"

namespace fs = std::filesystem;

namespace {

// Sets (or unsets) an environment variable for the scope of a test.
class ScopedEnv {
public:
    // The old value is copied before the change because setenv or unsetenv may invalidate the
    // pointer that getenv returned. A null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Guards on one variable can be stacked, since locals are destroyed in reverse order and each
    // puts back what it found when it was made.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    // Empty when the variable was unset, which the destructor must tell apart from a variable set
    // to an empty string.
    std::optional<std::string> old_;
};

// The temporary stream closes at the end of its statement, so the content is on file before the
// path is returned. The process id keeps parallel test processes apart, but reusing a name within
// one process overwrites the file. The caller removes it.
fs::path scratch_file(const std::string& name, const std::string& content) {
    fs::path p = fs::temp_directory_path() / fmt::format("cdv-platform-{}-{}", ::getpid(), name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
}

}  // namespace

TEST(Folders, DefaultsLieInTheHomeAndDataFolders) {
    ScopedEnv home("HOME", "/home/tester");
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    // Overrides set in the developer's own environment would otherwise hide the defaults checked
    // below.
    ScopedEnv g("CDV_GRAPHICS_DIR", nullptr), p("CDV_PROJECTS_DIR", nullptr), f("CDV_USER_FONT_DIR", nullptr);
    EXPECT_EQ(platform::graphics_dir().value(), fs::path("/home/tester/Cindral"));
    EXPECT_EQ(platform::projects_dir().value(), fs::path("/home/tester/Cindral Projects"));
    EXPECT_EQ(platform::user_font_dir().value(), fs::path("/home/tester/.local/share/fonts"));
    EXPECT_EQ(platform::logs_dir().value(), fs::path("/home/tester/.local/state/com.cindral.desktop/logs"));
    EXPECT_EQ(platform::system_font_dirs(),
              (std::vector<fs::path>{"/usr/share/fonts", "/usr/local/share/fonts"}));

    // Stacked over the guards above: on exit the variable goes from "/xdg/data" back to unset,
    // then to its original value.
    ScopedEnv data2("XDG_DATA_HOME", "/xdg/data");
    ScopedEnv state2("XDG_STATE_HOME", "/xdg/state");
    EXPECT_EQ(platform::user_font_dir().value(), fs::path("/xdg/data/fonts"));
    EXPECT_EQ(platform::logs_dir().value(), fs::path("/xdg/state/com.cindral.desktop/logs"));

    // Relative XDG values are ignored, as the base-directory rules say.
    ScopedEnv data3("XDG_DATA_HOME", "rel/data");
    EXPECT_EQ(platform::user_font_dir().value(), fs::path("/home/tester/.local/share/fonts"));
}

TEST(Folders, EnvironmentOverridesAreUsedAsGiven) {
    struct Case {
        const char* var;
        // A plain function pointer lets the same checks run against all three lookups.
        util::Result<fs::path> (*get)();
    } folders[] = {{"CDV_GRAPHICS_DIR", &platform::graphics_dir},
                   {"CDV_PROJECTS_DIR", &platform::projects_dir},
                   {"CDV_USER_FONT_DIR", &platform::user_font_dir}};
    ScopedEnv home("HOME", "/home/tester");
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    for (const auto& c : folders) {
        {
            ScopedEnv v(c.var, "/elsewhere/x");
            EXPECT_EQ(c.get().value(), fs::path("/elsewhere/x")) << c.var;
        }
        {
            // Unlike the XDG variables, an override may be relative and comes back unchanged.
            ScopedEnv v(c.var, "relative/dir");
            EXPECT_EQ(c.get().value(), fs::path("relative/dir")) << c.var;
        }
        {
            ScopedEnv v(c.var, "");
            EXPECT_EQ(c.get().value(), fs::path("")) << c.var;
        }
        {
            ScopedEnv v(c.var, "/bad/\xff\xfe");  // not UTF-8: counts as unset
            auto got = c.get().value();
            // Searching backwards from position 0 can match only at the start, so this is a
            // "starts with" test. The three defaults differ, but all lie under the home folder.
            EXPECT_EQ(got.string().rfind("/home/tester/", 0), 0u) << c.var << " gave " << got;
        }
    }
}

TEST(Folders, WithoutAHomeFolderOnlyTheOverridesWork) {
    // Resets the process-wide switch even if the test leaves early; left on, it would break later
    // tests that need a home folder.
    struct HomeUnknown {
        HomeUnknown() { platform::test_hooks::set_home_unknown_for_tests(true); }
        ~HomeUnknown() { platform::test_hooks::set_home_unknown_for_tests(false); }
    } unknown;
    ScopedEnv g("CDV_GRAPHICS_DIR", nullptr), f("CDV_USER_FONT_DIR", nullptr);
    ScopedEnv p("CDV_PROJECTS_DIR", "/elsewhere/projects");
    EXPECT_EQ(platform::graphics_dir().error(), "The home folder is unavailable.");
    EXPECT_EQ(platform::user_font_dir().error(), "The user font directory is unavailable.");
    EXPECT_EQ(platform::projects_dir().value(), fs::path("/elsewhere/projects"));
    {
        // Hides the outer override for this block only, showing that it alone made the lookup
        // above succeed.
        ScopedEnv none("CDV_PROJECTS_DIR", nullptr);
        EXPECT_EQ(platform::projects_dir().error(), "The home folder is unavailable.");
    }
    EXPECT_FALSE(platform::logs_dir().ok());
    EXPECT_EQ(platform::system_font_dirs().size(), 2u);
}

TEST(FontEngine, LoadCheckAcceptsAFontAndNamesLinuxOnFailure) {
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    ASSERT_TRUE(fs::exists(font)) << "fonts-dejavu-core is required";
    auto ok = platform::platform_register_font(font);
    EXPECT_TRUE(ok.ok()) << ok.error();

    // The name ends in .ttf, so the refusal has to come from the content.
    fs::path text = scratch_file("not-a-font.ttf", "this is plain text, not a font\n");
    auto bad = platform::platform_register_font(text);
    ASSERT_FALSE(bad.ok());
    const std::string prefix = fmt::format("Linux could not load {}: ", text.string());
    EXPECT_EQ(bad.error().rfind(prefix, 0), 0u) << bad.error();
    // Some reason must follow the prefix, but its wording is not fixed here.
    EXPECT_GT(bad.error().size(), prefix.size());
    fs::remove(text);

    fs::path missing = fs::temp_directory_path() / "cdv-no-such-font.otf";
    auto gone = platform::platform_register_font(missing);
    ASSERT_FALSE(gone.ok());
    // A missing file has a predictable reason, ENOENT (2 on Linux), so the whole message is
    // compared.
    EXPECT_EQ(gone.error(),
              fmt::format("Linux could not load {}: No such file or directory (os error 2)", missing.string()));
}

TEST(OsDescription, ReadsTheOsReleaseNames) {
    const std::string arch(platform::build_architecture());
    // PRETTY_NAME wins when usable, with outer spaces trimmed and escaped quotes decoded.
    // Otherwise NAME is used, followed by VERSION_ID if present: Fedora and 40 give "Linux Fedora
    // 40 (x86_64)" on an x86-64 build. ID alone, a blank name or invalid UTF-8 gives "unknown
    // version".
    struct Case {
        std::string content, expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"# comment\nNAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
        {"PRETTY_NAME=\"\"\nNAME='Arch Linux'\n", "Arch Linux"},
        {"PRETTY_NAME=\"  Spaced \\\"Out\\\"  \"\n", "Spaced \"Out\""},
        {"ID=debian\n", "unknown version"},
        {"PRETTY_NAME=\"Bad \xff\"\n", "unknown version"},
        {"PRETTY_NAME=\"   \"\n", "unknown version"},
    };
    for (const auto& c : cases) {
        fs::path file = scratch_file("os-release", c.content);
        EXPECT_EQ(diagnostics::os_description_from(file), fmt::format("Linux {} ({})", c.expected, arch)) << c.content;
        fs::remove(file);
    }
    EXPECT_EQ(diagnostics::os_description_from("/nonexistent/os-release"),
              fmt::format("Linux unknown version ({})", arch));

    // The host's real name varies, so only the fixed start and the architecture part are checked.
    std::string real = diagnostics::os_description();
    EXPECT_EQ(real.rfind("Linux ", 0), 0u);
    EXPECT_NE(real.find(fmt::format(" ({})", arch)), std::string::npos);
#if defined(__x86_64__)
    EXPECT_EQ(arch, "x86_64");
#endif
}
