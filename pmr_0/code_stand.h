#pragma once

// The code stand of a package: its published version and the commit it was built from, with a flag
// for changes and where commit and flag came from. They come from the build record, else from the
// checkout state recorded for the process, else they are unknown; code_stand_line() renders the
// stand as one line.
//
// Callers in the program run in the GUI thread: code_stand() shares the unlocked checkout slot
// of loaded_checkout.h.

#include <pmr_0/build_info.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pmr_0 {

// Where the commit and the modified flag of a code stand came from.
enum class CodeSource {
    GIT,     // "git": the recorded checkout state
    BUILD,   // "build": the build record
    UNKNOWN, // "unknown": neither was available
};

std::string to_text(CodeSource source);
// Throws ValueError for a text that is no CodeSource.
CodeSource code_source_from_text(std::string_view text);

struct CodeStand
{
    std::string version; // the version the package publishes, or UNKNOWN_CODE
    std::string commit;  // the full commit id, or UNKNOWN_CODE
    bool modified = true;
    CodeSource source = CodeSource::UNKNOWN;

    bool operator==(const CodeStand &) const = default;
};

inline constexpr char UNKNOWN_CODE[] = "unknown";

// The code stand of the loaded package `package`. Without a build record, the checkout holding
// `repo` (default: the base library's own source folder) is read once per process and recorded;
// that runs up to two git commands of at most 5 s each. Never fails.
CodeStand code_stand(const std::string &package,
                     const std::optional<std::filesystem::path> &repo = std::nullopt);

// "<version> · <short commit>[ modified]", the version left out when unknown.
std::string code_stand_line(const CodeStand &stand);

// The version `package` registered with (packages.h), or UNKNOWN_CODE.
std::string package_version(const std::string &package);

// The version in the first line of `package_init` that reads exactly `__version__ = "<version>"`.
// Throws ValueError "no __version__ line in <path>" when there is none, IoError when the file
// cannot be read and ValueError when it is not UTF-8.
std::string read_version_line(const std::filesystem::path &package_init);

namespace detail {

// code_stand() with the build record given instead of read from the program.
CodeStand code_stand_from(const std::string &package, const std::optional<BuildInfo> &info,
                          const std::optional<std::filesystem::path> &repo);

// The base library's own source folder, absolute with symbolic links resolved.
std::filesystem::path base_library_dir();

} // namespace detail

} // namespace pmr_0
