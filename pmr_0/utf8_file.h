#pragma once

// Strict UTF-8 text files: the one reader for files whose content must be UTF-8 (look packs,
// .cube files, shown source texts). The text comes back byte for byte, so a caller that needs a
// byte-order mark refused, stripped or kept, or its line ends converted, decides that itself.
// Any thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pmr_0 {

// The offset of the first byte of `text` that breaks strict UTF-8 (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a code point above U+10FFFF), or
// std::string_view::npos when all of it is UTF-8.
std::size_t invalid_utf8_at(std::string_view text);

// `text` with each byte that is no part of strict UTF-8 replaced by U+FFFD, so that it can be
// shown as UTF-8 with one character for each such byte.
std::string readable_utf8(std::string_view text);

// The whole file at `path` as UTF-8 text, unchanged: a leading byte-order mark and the line ends
// stay as they are in the file. Throws IoError with the system's message when the file cannot be
// opened or read (FileNotFoundError, "No such file or directory", when it does not exist), and
// ValueError "invalid UTF-8 at byte <n>" (n counted from 0) when its bytes are not strict UTF-8.
std::string read_utf8(const std::filesystem::path &path);

} // namespace pmr_0
