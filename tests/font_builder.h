#pragma once
// Builds tiny TrueType fonts and collections in memory for tests and benchmarks: just the tables a
// parser needs to open a face (head, hhea, maxp, hmtx, loca, glyf, name), with the name records given, plus an
// optional filler table to make the file as large as wanted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace font_builder {

struct Name {
    std::uint16_t platform = 3;
    std::uint16_t encoding = 1;
    std::uint16_t language = 1033;
    std::uint16_t id = 1;
    std::string bytes;  // raw record bytes
};

// UTF-16BE of an ASCII or BMP text given as UTF-8 (enough for tests).
inline std::string utf16be(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

// A Windows US-English record with the text.
inline Name win(std::uint16_t id, std::u16string_view text, std::uint16_t language = 1033) {
    return Name{3, 1, language, id, utf16be(text)};
}

// The usual four names of one face.
inline std::vector<Name> names_of(std::u16string_view family, std::u16string_view style) {
    std::u16string full = std::u16string(family) + u" " + std::u16string(style);
    std::u16string ps;
    for (char16_t c : full)
        if (c != u' ') ps += c;
    return {win(1, family), win(2, style), win(4, full), win(6, ps)};
}

namespace detail {
inline void u16(std::string& s, std::uint32_t v) {
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
}
inline void u32(std::string& s, std::uint32_t v) {
    u16(s, v >> 16);
    u16(s, v & 0xFFFF);
}
inline void pad4(std::string& s) {
    while (s.size() % 4) s += '\0';
}

inline std::string name_table(const std::vector<Name>& names) {
    std::string t, strings;
    u16(t, 0);
    u16(t, static_cast<std::uint32_t>(names.size()));
    u16(t, static_cast<std::uint32_t>(6 + 12 * names.size()));
    for (const auto& n : names) {
        u16(t, n.platform);
        u16(t, n.encoding);
        u16(t, n.language);
        u16(t, n.id);
        u16(t, static_cast<std::uint32_t>(n.bytes.size()));
        u16(t, static_cast<std::uint32_t>(strings.size()));
        strings += n.bytes;
    }
    return t + strings;
}

inline std::string head_table() {
    std::string t;
    u32(t, 0x00010000);  // version
    u32(t, 0x00010000);  // fontRevision
    u32(t, 0);           // checkSumAdjustment
    u32(t, 0x5F0F3CF5);  // magicNumber
    u16(t, 0);           // flags
    u16(t, 1000);        // unitsPerEm
    t.append(16, '\0');  // created, modified
    u16(t, 0); u16(t, 0); u16(t, 1000); u16(t, 1000);  // bounding box
    u16(t, 0);           // macStyle
    u16(t, 8);           // lowestRecPPEM
    u16(t, 2);           // fontDirectionHint
    u16(t, 0);           // indexToLocFormat
    u16(t, 0);           // glyphDataFormat
    return t;            // 54 bytes
}

inline std::string hhea_table() {
    std::string t;
    u32(t, 0x00010000);
    u16(t, 800); u16(t, 0xFF38); u16(t, 0);  // ascender, descender (-200), lineGap
    u16(t, 1000);                            // advanceWidthMax
    t.append(22, '\0');                      // minLSB .. metricDataFormat
    u16(t, 1);                               // numberOfHMetrics
    return t;                                // 36 bytes
}

inline std::string maxp_table() {
    std::string t;
    u32(t, 0x00005000);
    u16(t, 1);  // numGlyphs
    return t;
}

inline std::string hmtx_table() {
    std::string t;
    u16(t, 500);
    u16(t, 0);
    return t;
}

// One sfnt whose table offsets count from `base` (its position inside a collection).
inline std::string sfnt_at(const std::vector<Name>& names, std::size_t base, std::size_t filler_bytes) {
    std::vector<std::pair<std::string, std::string>> tables = {
        {"head", head_table()}, {"hhea", hhea_table()}, {"hmtx", hmtx_table()},
        {"maxp", maxp_table()}, {"name", name_table(names)}, {"loca", std::string(4, '\0')},
        {"glyf", std::string(4, '\0')}};
    if (filler_bytes > 0) {
        std::string filler(filler_bytes, '\0');
        for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
        tables.emplace_back("zpad", std::move(filler));
    }
    std::string out;
    u32(out, 0x00010000);
    u16(out, static_cast<std::uint32_t>(tables.size()));
    u16(out, 0); u16(out, 0); u16(out, 0);  // searchRange etc. (not checked)
    std::size_t offset = 12 + 16 * tables.size();
    std::string body;
    for (const auto& [tag, data] : tables) {
        out += tag;
        u32(out, 0);  // checksum (not checked)
        u32(out, static_cast<std::uint32_t>(base + offset + body.size()));
        u32(out, static_cast<std::uint32_t>(data.size()));
        body += data;
        pad4(body);
    }
    return out + body;
}
}  // namespace detail

// A single-face TrueType font with these name records (and `filler_bytes` of padding table).
inline std::string font(const std::vector<Name>& names, std::size_t filler_bytes = 0) {
    return detail::sfnt_at(names, 0, filler_bytes);
}

// A collection of the faces given; `declared` overrides the face count in the header (the offsets
// written are those of the faces given). A face of "broken" names gets an offset past the end.
inline std::string collection(const std::vector<std::vector<Name>>& faces, long declared = -1,
                              std::size_t broken_face = SIZE_MAX) {
    std::string out = "ttcf";
    detail::u32(out, 0x00010000);
    detail::u32(out, static_cast<std::uint32_t>(declared < 0 ? faces.size() : declared));
    std::size_t base = 12 + 4 * faces.size();
    std::vector<std::string> bodies;
    std::string offsets;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        std::string f = detail::sfnt_at(faces[i], base, 0);
        detail::u32(offsets, static_cast<std::uint32_t>(i == broken_face ? 0x7FFFFFF0 : base));
        base += f.size();
        bodies.push_back(std::move(f));
    }
    out += offsets;
    for (auto& b : bodies) out += b;
    return out;
}

}  // namespace font_builder
