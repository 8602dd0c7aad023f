#pragma once

// Paths and UTF-8 texts: the one conversion between them, the native bytes on Linux and a real
// conversion on Windows (never through the local 8-bit code page); and the one conversion of a
// path to the QString that Qt's file classes and processes take.

#include <QString>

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

// Through UTF-16, never through the local 8-bit code page.
inline QString qstring_of(const std::filesystem::path &path)
{
    return QString::fromStdU16String(path.u16string());
}

inline std::filesystem::path path_of(const QString &text)
{
    return std::filesystem::path(text.toStdU16String());
}

} // namespace pmr_0
