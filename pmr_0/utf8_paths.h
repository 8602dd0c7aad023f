#pragma once

// Paths and texts: the one conversion between paths and UTF-8 texts, the one between paths and
// QStrings, and a path's text for people to read. utf8_of and path_from_utf8 convert between paths
// and UTF-8 texts, the native bytes on Linux and a real conversion on Windows (never through the
// local 8-bit code page). qstring_of and path_of convert between paths and QStrings, exact for
// every name a file system holds. display_text is a path's text for people to read.

#include <QString>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pmr_0 {

inline std::string utf8_of(const std::filesystem::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The same in the platform's notation: with backslashes on Windows.
inline std::string native_utf8_of(std::filesystem::path path)
{
    return utf8_of(path.make_preferred());
}

inline std::filesystem::path path_from_utf8(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that `text` starts with, or 0
// when it starts with none: a stray continuation byte, a sequence cut short, an overlong form,
// an encoded surrogate or a value above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text);

// The path's text, exact for every path: on Linux its bytes read as UTF-8, each byte that is no
// part of well-formed UTF-8 kept as the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF, as
// Python's file-system decoding writes it); on Windows its UTF-16 units as they are. path_of()
// gives back the very same path. For a name of well-formed UTF-8 this is its plain text, the
// form Qt's file classes and processes take (Qt cannot name other files).
QString qstring_of(const std::filesystem::path &path);

// The path of a text made by qstring_of(). A lone surrogate that stands for no byte, which no
// path's text holds, becomes U+FFFD.
std::filesystem::path path_of(const QString &text);

// The path's text for showing: qstring_of() with every lone surrogate, a byte that cannot be
// shown exactly, as the replacement character U+FFFD.
QString display_text(const std::filesystem::path &path);

} // namespace pmr_0
