#include "platform/font_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include "util/os_error.h"
// Order matters: fontconfig's FreeType header needs both before it.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>

namespace platform {
namespace {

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

// The whole file, or the OS error text.
util::Result<std::vector<unsigned char>> read_all(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::err(util::os_error_text(errno));
    std::vector<unsigned char> data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return util::err(util::os_error_text(e));
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return data;
}

util::Status<> check_font(const std::filesystem::path& path) {
    auto data = read_all(path);
    if (!data) return util::err(data.error());
    FT_Library lib = nullptr;
    if (FT_Error e = FT_Init_FreeType(&lib)) return util::err(freetype_error_text(e));
    FT_Face face = nullptr;
    FT_Error e = FT_New_Memory_Face(lib, data->data(), static_cast<FT_Long>(data->size()), 0, &face);
    util::Status<> result;
    if (e != 0) {
        result = util::err(freetype_error_text(e));
    } else {
        FcPattern* pattern =
            FcFreeTypeQueryFace(face, reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr);
        if (pattern == nullptr) {
            result = util::err("fontconfig cannot index the font");
        } else {
            FcPatternDestroy(pattern);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return result;
}

}  // namespace

util::Status<> platform_register_font(const std::filesystem::path& path) {
    auto checked = check_font(path);
    if (!checked) return util::err(fmt::format("Linux could not load {}: {}", path.string(), checked.error()));
    return {};
}

}  // namespace platform
