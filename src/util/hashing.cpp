/*
 * Hashes bytes and files with SHA-256 through OpenSSL's EVP interface. sha256_file opens a path,
 * checks its type and size, and passes the descriptor to sha256_descriptor, which feeds chunks to
 * a Sha256 and counts the bytes as it goes. The count and the digest thus describe the same bytes,
 * those actually read.
 */
#include "util/hashing.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"
#include "util/os_error.h"

namespace util {

namespace {

constexpr std::size_t CHUNK = 256 * 1024;

std::string to_hex(const unsigned char* digest, unsigned int len) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        // The high four bits come first: byte 0xa3 gives 'a' (10) and then '3'.
        out[2 * i] = DIGITS[digest[i] >> 4];
        out[2 * i + 1] = DIGITS[digest[i] & 0x0f];
    }
    return out;
}

Err<std::string> too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return err(fmt::format("{} is larger than the limit of {} bytes", path.string(), max_bytes));
}

}  // namespace

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    Impl() : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Sha256 has
// no Impl, so it must be assigned again before it is fed or read.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &len);
    // A finished context takes no more data; starting it again lets the same object hash another
    // message from empty.
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
    return to_hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

Result<FileDigest, std::string> sha256_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    Fd file;
    do {
        // O_NONBLOCK lets the open of a FIFO return at once, so that the regular-file check below
        // can refuse it.
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    } while (!file && errno == EINTR);
    if (!file) return err(fmt::format("Could not open {}: {}", path.string(), last_os_error_text()));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return err(fmt::format("Could not read {}: {}", path.string(), last_os_error_text()));
    if (!S_ISREG(st.st_mode)) return err(fmt::format("{} is not a regular file", path.string()));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(path, max_bytes);
    return sha256_descriptor(file.get(), path, max_bytes);
}

Result<FileDigest, std::string> sha256_descriptor(int fd, const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
    // One buffer per thread: calls on different threads do not share it, and later files on a
    // thread need no new allocation.
    static thread_local std::vector<char> buffer(CHUNK);
    Sha256 h;
    std::uint64_t total = 0;
    for (;;) {
        // `total` is both the count and the next offset: after a short read of 1000 bytes, the
        // next one starts at offset 1000.
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(fmt::format("Could not read {}: {}", path.string(), last_os_error_text()));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The file may have grown since the caller looked at its size.
        if (total > max_bytes) return too_large(path, max_bytes);
        h.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return FileDigest{h.hex(), total};
}

}  // namespace util
