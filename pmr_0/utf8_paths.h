#pragma once

// Paths and UTF-8 texts: the one conversion between them, the native bytes on Linux and a real
// conversion on Windows (never through the local 8-bit code page).

#include <filesystem>
#include <string>
#include <string_view>

namespace pmr_0 {

inline std::string utf8_of(const std::filesystem::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_from_utf8(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

} // namespace pmr_0
