/*
 * Opens a font with FreeType, from memory or through a descriptor, and either reads its name
 * records or has fontconfig index it. Each public call makes a local Face on the calling thread's
 * FreeType library, takes what it needs as copies, and closes the face on return. The two
 * registration functions share check_loads and differ only in the source they hand it. A
 * descriptor must stay open while its Face lives, because FreeType fetches tables through it on
 * demand.
 */
#include "platform/font_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include "util/files.h"
#include "util/os_error.h"
// Order matters: fontconfig's FreeType header needs both before it.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>

namespace platform {
namespace {

// Including FT_ERRORS_H with these macros defined turns FreeType's error list into a switch that
// returns each code's text. The include guard is undefined first, or an earlier inclusion would
// leave the list empty. A code outside the list falls through to the numbered text.
std::string freetype_error_text(FT_Error code) {
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) \
    case v:                  \
        return s;
#define FT_ERROR_START_LIST switch (code) {
#define FT_ERROR_END_LIST }
#include FT_ERRORS_H
    return fmt::format("FreeType error {}", code);
}

// One FreeType library per thread: a library must not be used by two threads at once, and making
// one per call would load every module again for each face.
struct ThreadLibrary {
    FT_Library lib = nullptr;
    FT_Error error = 0;
    ThreadLibrary() { error = FT_Init_FreeType(&lib); }
    ~ThreadLibrary() {
        if (lib) FT_Done_FreeType(lib);
    }
};

// The first call on a thread starts its library. A failed start is kept too, so later calls on
// that thread give the same error without trying again.
util::Result<FT_Library> library() {
    static thread_local ThreadLibrary t;
    if (t.error != 0) return util::err(freetype_error_text(t.error));
    return t.lib;
}

// FreeType's reader for a descriptor: pread at the asked offset. A count of 0 is a seek, which
// answers 0 when the offset lies within the file.
unsigned long read_descriptor(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                              unsigned long count) {
    // With a size of 1000, a seek to 1000 is accepted and one to 1001 is refused.
    if (count == 0) return offset > stream->size ? 1 : 0;
    int fd = static_cast<int>(stream->descriptor.value);
    unsigned long done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the loop with a short count: if 100 bytes are asked and
        // 40 remain, 40 is returned. FreeType takes a count below the one asked as a failed read,
        // so a file that shrank gives an error.
        if (n <= 0) break;
        done += static_cast<unsigned long>(n);
    }
    return done;
}

// FreeType calls this when it is done with the stream. The descriptor belongs to the caller, so it
// stays open.
void close_nothing(FT_Stream) {}

// An open face; the stream record must outlive it, so both live here.
class Face {
public:
    Face() = default;
    // FreeType keeps the address of stream_, and a copied face_ would be released twice, so a Face
    // can be neither copied nor assigned.
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    // The body runs before the members are destroyed, so stream_ is still there when FreeType
    // closes the face.
    ~Face() {
        if (face_) FT_Done_Face(face_);
    }

    // The parser's error text when the face does not open.
    util::Status<> open(const FontSource& source, long index) {
        auto lib = library();
        if (!lib) return util::err(lib.error());
        FT_Error e;
        // A negative descriptor selects the memory buffer, which FreeType does not copy: the bytes
        // must outlive the face.
        if (source.fd < 0) {
            e = FT_New_Memory_Face(*lib, reinterpret_cast<const FT_Byte*>(source.bytes.data()),
                                   static_cast<FT_Long>(source.bytes.size()), index, &face_);
        } else {
            std::memset(&stream_, 0, sizeof stream_);
            stream_.size = static_cast<unsigned long>(source.size);
            stream_.descriptor.value = source.fd;
            stream_.read = read_descriptor;
            stream_.close = close_nothing;
            FT_Open_Args args{};
            args.flags = FT_OPEN_STREAM;
            args.stream = &stream_;
            e = FT_Open_Face(*lib, &args, index, &face_);
        }
        if (e != 0) {
            // Keeps the destructor from releasing a face that never opened.
            face_ = nullptr;
            return util::err(freetype_error_text(e));
        }
        return {};
    }
    FT_Face get() const { return face_; }

private:
    FT_StreamRec stream_{};
    FT_Face face_ = nullptr;
};

std::optional<std::string> pattern_text(FcPattern* pattern, const char* object) {
    FcChar8* value = nullptr;
    // Index 0 takes the first value when the pattern holds several, such as family names in more
    // than one language. The text belongs to the pattern, so it is returned as a copy.
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || value == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
}

// A descriptor for reading (O_NONBLOCK so a FIFO cannot hang the open), or the OS error text.
util::Result<util::Fd> open_for_reading(const std::filesystem::path& path) {
    util::Fd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    } while (!fd && errno == EINTR);
    if (!fd) return util::err(util::last_os_error_text());
    return fd;
}

}  // namespace

util::Result<std::vector<SfntName>> read_face_names(const FontSource& source, long index) {
    Face face;
    if (auto opened = face.open(source, index); !opened) return util::err(opened.error());
    std::vector<SfntName> names;
    FT_UInt count = FT_Get_Sfnt_Name_Count(face.get());
    names.reserve(count);
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName rec{};
        // An unreadable record is skipped, so the result can be shorter than count.
        if (FT_Get_Sfnt_Name(face.get(), i, &rec) != 0) continue;
        SfntName n;
        n.platform_id = rec.platform_id;
        n.encoding_id = rec.encoding_id;
        n.language_id = rec.language_id;
        n.name_id = rec.name_id;
        // The string has no terminating zero and lies in the face's memory, so it is copied by
        // length.
        if (rec.string && rec.string_len > 0)
            n.bytes.assign(reinterpret_cast<const char*>(rec.string), rec.string_len);
        names.push_back(std::move(n));
    }
    return names;
}

util::Result<EngineNames> engine_font_names(const FontSource& source) {
    Face face;
    if (auto opened = face.open(source, 0); !opened) return util::err(opened.error());
    FcPattern* pattern = FcFreeTypeQueryFace(face.get(), reinterpret_cast<const FcChar8*>(""), 0, nullptr);
    if (pattern == nullptr) return util::err("fontconfig cannot index the font");
    EngineNames names{pattern_text(pattern, FC_FAMILY), pattern_text(pattern, FC_FULLNAME),
                      pattern_text(pattern, FC_POSTSCRIPT_NAME)};
    // The names are copies by now, so the pattern can go.
    FcPatternDestroy(pattern);
    return names;
}

namespace {

util::Status<> load_failure(const std::filesystem::path& path, const std::string& why) {
    return util::err(fmt::format("Linux could not load {}: {}", path.string(), why));
}

// Face 0 opens and fontconfig indexes it under `path`.
util::Status<> check_loads(const FontSource& source, const std::filesystem::path& path) {
    Face face;
    if (auto opened = face.open(source, 0); !opened) return load_failure(path, opened.error());
    FcPattern* pattern =
        FcFreeTypeQueryFace(face.get(), reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr);
    if (pattern == nullptr) return load_failure(path, "fontconfig cannot index the font");
    FcPatternDestroy(pattern);
    return {};
}

}  // namespace

util::Status<> platform_register_font(const std::filesystem::path& path, std::string_view bytes) {
    return check_loads(FontSource::memory(bytes), path);
}

util::Status<> platform_register_font(const std::filesystem::path& path) {
    auto fail = [&](const std::string& why) { return load_failure(path, why); };
    auto fd = open_for_reading(path);
    if (!fd) return fail(fd.error());
    struct stat st {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0) return fail(util::last_os_error_text());
    // The non-blocking open lets a FIFO get this far; it is turned away here, as are folders and
    // devices.
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    return check_loads(FontSource::file(fd->get(), static_cast<std::uint64_t>(st.st_size)), path);
}

}  // namespace platform
