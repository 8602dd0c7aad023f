#pragma once

// Which file a path names, however it is spelled: links, "." and "..", and letter case where the
// file system ignores it, also one that gives each spelling an identity of its own. Any thread.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pmr_app_tintara {

// Whether `a` and `b` name the same file: the same text, or the same existing file however
// spelled. Two names in one folder that differ only in letter case name one file where the
// folder lists only one of them although both are found (a file system that ignores case, such
// as a camera card's through FUSE, which may give each spelling its own file number).
bool same_file(const std::filesystem::path &a, const std::filesystem::path &b);

// Whether `path` is the same file as one of `paths`.
bool same_file_as_any(const std::filesystem::path &path,
                      const std::vector<std::filesystem::path> &paths);

// The identity of a file while it exists: its device and file number.
struct FileKey
{
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    auto operator<=>(const FileKey &) const = default;
};

// The identity of the file that `path` names now, symbolic links followed; no value when it
// cannot be examined (missing, no permission) or on Windows, whose file numbers are not read.
std::optional<FileKey> file_key(const std::filesystem::path &path);

namespace detail {
// The name of the entry of a folder that `name` reaches, when looking it up in the folder
// `found` a file: `name` itself where `listing` (the names of the folder's entries) holds it
// spelled so; else the name of `listing` equal to it but for letter case (the file system
// ignored case). `name` itself when nothing was found or no such name is listed.
std::filesystem::path reached_name(const std::filesystem::path &name, bool found,
                                   const std::vector<std::filesystem::path> &listing);
} // namespace detail

} // namespace pmr_app_tintara
