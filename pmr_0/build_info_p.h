#pragma once

// Shared inside pmr_0 and its build tool only.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pmr_0::detail {

// The text of the build record compiled into this program, no value in a build without one.
// Defined by a source file that pmr_build_tool generates for each build.
std::optional<std::string_view> compiled_build_record();

// Replaces the file `path` by one holding `text`, atomically. Throws IoError
// "cannot write <path>: <reason>".
void write_file_atomically(const std::filesystem::path &path, std::string_view text);

} // namespace pmr_0::detail
