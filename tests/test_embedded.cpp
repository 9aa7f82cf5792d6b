/*
 * Checks the page files compiled into the program against the ui directory, and the strictness of
 * looking them up and decoding them. The first test walks the source tree at run time and compares
 * both ways, so a file present on one side alone fails it. The other tests build small File
 * records by hand around Brotli streams compressed here, so they do not depend on what ui holds.
 */
#include "app/embedded.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened gives an empty string, because the stream iterator then equals
    // the end iterator at once.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Embedded, EveryPageFileDecodesToTheBytesOfUi) {
    const std::filesystem::path ui = std::filesystem::path(CINDRAL_SOURCE_DIR) / "ui";
    std::set<std::string> on_disk;
    // Without a ui directory on_disk stays empty, and the final comparison then demands that
    // nothing is embedded.
    if (std::filesystem::exists(ui)) {
        for (const auto& entry : std::filesystem::directory_iterator(ui)) {
            const std::string name = entry.path().filename().string();
            // Hidden files and editor backups are left out of on_disk, so embedding one would fail
            // the final comparison.
            if (!entry.is_regular_file() || name.starts_with(".") || name.ends_with("~")) continue;
            on_disk.insert("/" + name);
            const embedded::File* file = embedded::find(embedded::ui_files(), "/" + name);
            ASSERT_NE(file, nullptr) << name << " is not embedded";
            auto decoded = embedded::decode(*file);
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_TRUE(*decoded == read_file(entry.path())) << name << " differs from ui/";
            // Brotli can make tiny or incompressible input slightly longer, so up to 15 bytes of
            // growth are accepted.
            EXPECT_LT(file->compressed_size, file->size + 16);
        }
    }
    std::set<std::string> embedded_paths;
    for (const auto& f : embedded::ui_files()) embedded_paths.insert(std::string(f.path));
    // The loop above proves only that each disk file is embedded; this also catches an embedded
    // path whose source file is gone.
    EXPECT_EQ(embedded_paths, on_disk);
}

std::string compress(const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    // Goes in as the capacity of the buffer and comes back as the length of the stream, which is
    // what out is cut to.
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(Embedded, DecodingChecksTheStreamAndTheRecordedSize) {
    const std::string text = "<!doctype html><title>Cindral</title>";
    const std::string stream = compress(text);
    // The record points into data without owning it, so the string must live until decode returns.
    auto file = [&](const std::string& data, std::size_t size) {
        return embedded::File{"/index.html", reinterpret_cast<const unsigned char*>(data.data()), data.size(), size};
    };
    EXPECT_EQ(*embedded::decode(file(stream, text.size())), text);

    // The text has 37 bytes; recorded sizes of 36 and 38 must both be refused.
    auto longer = embedded::decode(file(stream, text.size() - 1));
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error(), "The embedded file /index.html does not have its recorded size.");
    EXPECT_FALSE(embedded::decode(file(stream, text.size() + 1)).ok());

    EXPECT_FALSE(embedded::decode(file(stream.substr(0, stream.size() - 2), text.size())).ok());  // cut short
    std::string garbage = stream;
    garbage[0] = static_cast<char>(garbage[0] ^ 0x5a);
    garbage[garbage.size() / 2] = static_cast<char>(garbage[garbage.size() / 2] ^ 0xff);
    auto damaged = embedded::decode(file(garbage, text.size()));
    // Brotli carries no checksum, so a damaged stream may still decode to the recorded length.
    // Either outcome passes as long as the original text does not come back.
    if (damaged.ok()) {
        EXPECT_NE(*damaged, text);
    }
}

TEST(Embedded, LookupIsExactAndTypesFollowExtensions) {
    const std::string data = compress("x");
    const embedded::File files[] = {
        {"/main.js", reinterpret_cast<const unsigned char*>(data.data()), data.size(), 1},
    };
    EXPECT_NE(embedded::find(files, "/main.js"), nullptr);
    EXPECT_EQ(embedded::find(files, "main.js"), nullptr);
    EXPECT_EQ(embedded::find(files, "/main.js/"), nullptr);
    EXPECT_EQ(embedded::find(files, "/../main.js"), nullptr);
    EXPECT_EQ(embedded::find(files, "/MAIN.JS"), nullptr);

    EXPECT_EQ(embedded::content_type("/index.html"), "text/html");
    EXPECT_EQ(embedded::content_type("/styles.css"), "text/css");
    EXPECT_EQ(embedded::content_type("/main.js"), "text/javascript");
    EXPECT_EQ(embedded::content_type("/cindral-icon.png"), "image/png");
    EXPECT_EQ(embedded::content_type("/notes"), "application/octet-stream");
}

}  // namespace
