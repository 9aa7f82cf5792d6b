/*
 * Checks the SHA-256 helpers against fixed digests, then takes the one-shot sha256_hex as the
 * reference for both the streaming hasher and the file hasher. The file tests write their input
 * into a fresh temporary folder that is removed when its TempDir leaves scope.
 */
#include "util/hashing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hashing-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs this writable buffer.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    // The stream is a temporary: it is flushed and closed by the end of the statement, before
    // anything hashes the file.
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(Sha256, KnownVectorsAndStreamingAgree) {
    EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    util::Sha256 h;
    h.update("a");
    h.update("");
    h.update("bc");
    EXPECT_EQ(h.hex(), util::sha256_hex("abc"));
    // hex() starts over.
    h.update("abc");
    EXPECT_EQ(h.hex(), util::sha256_hex("abc"));
}

TEST(Sha256File, HashesAcrossChunksAndEnforcesTheLimit) {
    TempDir dir;
    // Bigger than one read chunk, not a multiple of it.
    std::string bytes(600 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    write_file(dir.path / "f.bin", bytes);

    auto d = util::sha256_file(dir.path / "f.bin", bytes.size());
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->sha256, util::sha256_hex(bytes));
    EXPECT_EQ(d->size, bytes.size());

    // The limit is inclusive: 614,417 bytes passed above, and 614,416 refuses the same file.
    auto big = util::sha256_file(dir.path / "f.bin", bytes.size() - 1);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().find("larger than the limit"), std::string::npos) << big.error();
}

TEST(Sha256File, RefusesMissingFilesAndFolders) {
    TempDir dir;
    auto missing = util::sha256_file(dir.path / "nope", 100);
    ASSERT_FALSE(missing.ok());
    // 2 is ENOENT on Linux.
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
    auto folder = util::sha256_file(dir.path, 100);
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find("not a regular file"), std::string::npos) << folder.error();
}

}  // namespace
