// Signatures in minisign's format, checked with libsodium.
//
// Public-key file:  "untrusted comment: ..." then base64("Ed" | key id (8) | Ed25519 key (32)).
// Signature file:   "untrusted comment: ...", base64(algorithm (2) | key id (8) | signature (64)),
//                   "trusted comment: <text>", base64(global signature (64)).
// "Ed" signs the bytes, "ED" their BLAKE2b-512; the global signature covers the signature
// followed by the trusted comment's text, so the comment cannot be swapped.
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/updater.h"
#include "util/os_error.h"

namespace updater {

namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
// Ends in a space, unlike UNTRUSTED, because the text after it is cut out and checked byte for
// byte; a space left in front would break the global signature.
constexpr std::string_view TRUSTED = "trusted comment: ";

bool sodium_ready() {
    // Runs sodium_init once, even when threads arrive together, and keeps the outcome: a failed
    // start is not tried again. A result of 1 means it was already initialised, so it counts as
    // ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // Four characters give at most three bytes, and the extra 3 cover a last incomplete group: the
    // 56 characters of a 42-byte key get 45 bytes of room.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // White space is skipped, but with no end pointer given, other stray characters make the whole
    // decode fail. Empty text decodes to zero bytes without failing, so callers check the size.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The views point into `text`, whose owner must outlive them. "a\r\nb\n" gives "a" and "b": a
// final line break adds no empty line, while blank lines in the middle are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

struct Signature {
    unsigned char algorithm[2];
    unsigned char key_id[8];
    unsigned char signature[64];
    std::string trusted_comment;
    unsigned char global[64];
};

// Decodes twice: the outer base64 gives the file's text, then its second and fourth lines are
// base64 themselves. It checks form only; nothing in the result is proven until check_envelope and
// the content check have passed. Lines after the fourth are ignored.
util::Result<Signature> parse_signature(std::string_view base64_file) {
    const std::string bad = "The update signature is not a valid minisign signature.";
    auto file = base64_decode(base64_file);
    if (!file) return util::err(bad);
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED ||
        lines[2].substr(0, TRUSTED.size()) != TRUSTED)
        return util::err(bad);
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature, the offsets 0, 2 and 10 used
    // below.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return util::err(bad);
    Signature s;
    std::memcpy(s.algorithm, sig->data(), 2);
    std::memcpy(s.key_id, sig->data() + 2, 8);
    std::memcpy(s.signature, sig->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    std::memcpy(s.global, global->data(), 64);
    // Once this has passed, the callers can tell the two kinds apart by the second letter alone.
    if (!(s.algorithm[0] == 'E' && (s.algorithm[1] == 'd' || s.algorithm[1] == 'D')))
        return util::err(std::string("The update signature uses an unsupported algorithm."));
    return s;
}

// The signature's checks apart from the one over the content.
util::Status<std::string> check_envelope(const Signature& s, const PublicKey& key) {
    // The id is only a label that picks out the wrong key with a clearer message; the proof lies
    // in the signatures.
    if (std::memcmp(s.key_id, key.key_id, 8) != 0)
        return util::err(std::string("The update was signed with a different key."));
    // With the comment "cindral-desktop 0.3.1 linux-x86_64" (34 bytes) the signed message is 64 +
    // 34 = 98 bytes, with nothing in between.
    std::vector<unsigned char> global_message(s.signature, s.signature + 64);
    global_message.insert(global_message.end(), s.trusted_comment.begin(), s.trusted_comment.end());
    if (crypto_sign_verify_detached(s.global, global_message.data(), global_message.size(), key.key) != 0)
        return util::err(std::string("The update signature's trusted comment does not match its signature."));
    return {};
}

const std::string MISMATCH = "The update package does not match its signature.";

}  // namespace

util::Result<PublicKey> parse_public_key(std::string_view base64_file) {
    const std::string bad = "The update signing key is not a valid minisign public key.";
    if (!sodium_ready()) return util::err(std::string("The signature library could not start."));
    auto file = base64_decode(base64_file);
    if (!file) return util::err(bad);
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    for (auto line : lines_of(text)) {
        // The comment line may be missing; the first line that is neither blank nor a comment
        // decides, and a bad one fails without a look at later lines.
        if (line.empty() || line.substr(0, UNTRUSTED.size()) == UNTRUSTED) continue;
        auto raw = base64_decode(line);
        // 42 is 2 + 8 + 32 bytes. The key's tag is "Ed" for both kinds of signature; "ED" occurs
        // only in signature files.
        if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return util::err(bad);
        PublicKey k;
        std::memcpy(k.key_id, raw->data() + 2, 8);
        std::memcpy(k.key, raw->data() + 10, 32);
        return k;
    }
    return util::err(bad);
}

util::Result<std::string> verify_bytes(std::string_view bytes, std::string_view base64_signature,
                                       const PublicKey& key) {
    if (!sodium_ready()) return util::err(std::string("The signature library could not start."));
    auto sig = parse_signature(base64_signature);
    if (!sig) return util::err(sig.error());
    if (auto envelope = check_envelope(*sig, key); !envelope) return util::err(envelope.error());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int verdict;
    if (sig->algorithm[1] == 'D') {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // The full 64 bytes are needed: BLAKE2b mixes the output length into the hash, so a
        // shorter digest would not be a prefix of this one.
        crypto_generichash(digest, sizeof digest, data, bytes.size(), nullptr, 0);
        verdict = crypto_sign_verify_detached(sig->signature, digest, sizeof digest, key.key);
    } else {
        verdict = crypto_sign_verify_detached(sig->signature, data, bytes.size(), key.key);
    }
    if (verdict != 0) return util::err(MISMATCH);
    return sig->trusted_comment;
}

util::Result<std::string> verify_file(int fd, std::uint64_t size, std::string_view base64_signature,
                                      const PublicKey& key) {
    if (!sodium_ready()) return util::err(std::string("The signature library could not start."));
    auto sig = parse_signature(base64_signature);
    if (!sig) return util::err(sig.error());
    // Done before the content is touched, so a wrong key or an altered comment is reported without
    // reading the package.
    if (auto envelope = check_envelope(*sig, key); !envelope) return util::err(envelope.error());
    if (sig->algorithm[1] == 'D') {
        // Pre-hashed: the file is read once in pieces, never held whole.
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> buffer(1 << 16);
        std::uint64_t offset = 0;
        while (offset < size) {
            // pread takes its own offset, so the position the download left in `fd` neither
            // matters nor moves. A 150,000-byte file comes in as 65,536, 65,536 and 18,928 bytes
            // if no read falls short; a file that ends before `size` is an error.
            ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return util::err(fmt::format("Could not read the update package: {}", util::last_os_error_text()));
            crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        if (crypto_sign_verify_detached(sig->signature, digest, sizeof digest, key.key) != 0)
            return util::err(MISMATCH);
        return sig->trusted_comment;
    }
    // Plain Ed25519 needs the whole message at once: map the file rather than copy it.
    if (size == 0) return verify_bytes({}, base64_signature, key);
    // mmap refuses a length of zero, which is why an empty file went to verify_bytes above.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return util::err(fmt::format("Could not read the update package: {}", util::last_os_error_text()));
    // The verdict is kept in a variable so that the mapping is released before either return.
    int verdict = crypto_sign_verify_detached(sig->signature, static_cast<const unsigned char*>(map), size, key.key);
    ::munmap(map, size);
    if (verdict != 0) return util::err(MISMATCH);
    // Reached only when both signatures hold. What the comment says is still for the caller to
    // compare, as install_inner does with release_comment.
    return sig->trusted_comment;
}

}  // namespace updater
