#include "SafeText.h"

#include <cstdint>
#include <cstdio>

namespace safe {

namespace {

// One piece of the text: a character (its bytes and code point) or a byte
// that does not start or belong to a well-formed UTF-8 sequence.
struct Piece {
    size_t length;     // bytes taken
    uint32_t point;    // the code point; the byte itself when invalid
    bool valid;
};

bool continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Piece next(std::string_view raw, size_t at) {
    const auto lead = static_cast<uint8_t>(raw[at]);
    if (lead < 0x80) return {1, lead, true};
    size_t length = 0;
    uint32_t point = 0;
    uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1Fu, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0Fu, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07u, lowest = 0x10000;
    } else {
        return {1, lead, false};
    }
    if (at + length > raw.size()) return {1, lead, false};
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<uint8_t>(raw[at + i]);
        if (!continuation(byte)) return {1, lead, false};
        point = point << 6 | (byte & 0x3Fu);
    }
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {1, lead, false};
    return {length, point, true};
}

bool control(uint32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

// Characters that take no room on a terminal or turn the text around it.
bool invisible(uint32_t point) {
    return point == 0x00AD || point == 0x061C || point == 0x180E || (point >= 0x200B && point <= 0x200F) ||
           (point >= 0x2028 && point <= 0x202E) || (point >= 0x2060 && point <= 0x206F) || point == 0xFEFF ||
           (point >= 0xFFF9 && point <= 0xFFFB);
}

std::string escape(const char* format, uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string text(std::string_view raw) {
    std::string shown;
    shown.reserve(raw.size());
    for (size_t at = 0; at < raw.size();) {
        const Piece piece = next(raw, at);
        if (!piece.valid) {
            shown += escape("\\x%02x", piece.point);
        } else if (piece.point == '\\') {
            shown += "\\\\";
        } else if (piece.point == '\t') {
            shown += "\\t";
        } else if (piece.point == '\n') {
            shown += "\\n";
        } else if (piece.point == '\r') {
            shown += "\\r";
        } else if (piece.point < 0x80 && control(piece.point)) {
            shown += escape("\\x%02x", piece.point);
        } else if (control(piece.point) || invisible(piece.point)) {
            shown += escape("\\u%04x", piece.point);
        } else {
            shown.append(raw, at, piece.length);
        }
        at += piece.length;
    }
    return shown;
}

std::string json(std::string_view raw) {
    std::string quoted = "\"";
    quoted.reserve(raw.size() + 2);
    for (size_t at = 0; at < raw.size();) {
        const Piece piece = next(raw, at);
        if (!piece.valid) {
            quoted += escape("\\\\x%02x", piece.point);
        } else if (piece.point == '"' || piece.point == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(piece.point);
        } else if (control(piece.point) || invisible(piece.point)) {
            quoted += escape("\\u%04x", piece.point);
        } else {
            quoted.append(raw, at, piece.length);
        }
        at += piece.length;
    }
    return quoted + "\"";
}

bool isUtf8(std::string_view raw) {
    for (size_t at = 0; at < raw.size();) {
        const Piece piece = next(raw, at);
        if (!piece.valid) return false;
        at += piece.length;
    }
    return true;
}

}  // namespace safe

std::string quotedText(std::string_view text, size_t maxBytes) {
    // Cut where a character ends, so that the cut makes no broken byte.
    size_t cut = 0;
    while (cut < text.size()) {
        const size_t length = safe::next(text, cut).length;
        if (cut + length > maxBytes) break;
        cut += length;
    }
    std::string shown = "\"";
    for (const char c : safe::text(text.substr(0, cut))) {
        if (c == '"') shown += '\\';
        shown += c;
    }
    return shown + (cut < text.size() ? "...\"" : "\"");
}
