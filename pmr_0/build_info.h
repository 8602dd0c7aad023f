#pragma once

// The build record: which source a built program was made from (commit, whether the checkout had
// changes, the build time in UTC and the build kind).
//
// The build runs pmr_build_tool, which computes the record with build_info_of() and writes it with
// write_build_info(); the build then compiles the written text into the program, and
// read_build_info() gives it back. A build made without a record (PMR_BUILD_KIND=none) reads
// back as no value. All functions may be called from any thread; none keeps state.

#include <pmr_0/errors.h>
#include <pmr_0/loaded_checkout.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pmr_0 {

inline constexpr char BUILD_KIND_DEV[] = "dev"; // developer build
inline constexpr char BUILD_KIND_PRD[] = "prd"; // production build
// The file write_build_info() writes: four lines of text, carried into the program as they are.
inline constexpr char BUILD_INFO_MODULE[] = "_build_info";

struct BuildInfo
{
    std::string commit;    // the full commit id, or "unknown" when no checkout could be read
    bool modified = true;  // the checkout had changes in tracked files, or could not be read
    std::string built_utc; // e.g. "2026-11-04T14:56:43Z"
    std::string kind;      // BUILD_KIND_DEV or BUILD_KIND_PRD

    bool operator==(const BuildInfo &) const = default;
};

// A production build of a checkout that is unreadable or has changes.
class ProductionBuildRefused : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

// The record for a build of the checkout in `repo`. `checkout`, when given, stands in for reading
// the checkout; `now`, when given, for the current time (its fraction of a second is dropped).
// Throws ProductionBuildRefused for kind "prd" without a readable, clean checkout.
BuildInfo build_info_of(const std::filesystem::path &repo, const std::string &kind,
                        const std::optional<LoadedCheckout> &checkout = std::nullopt,
                        std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Writes `info` in its four-line form to `package_dir` / BUILD_INFO_MODULE, replacing the file
// atomically, and returns that path. Creates no folders; throws IoError when it cannot write.
std::filesystem::path write_build_info(const std::filesystem::path &package_dir,
                                       const BuildInfo &info);

// The record compiled into the running program; no value when there is none or it is invalid.
std::optional<BuildInfo> read_build_info();

namespace detail {

// The four-line text of `info`, each line ended by a line feed.
std::string build_record_text(const BuildInfo &info);

// The record held by a four-line text; no value when the text is not in that form, lacks one of
// the four names, or holds a value of the wrong type or an unknown kind.
std::optional<BuildInfo> parse_build_record(std::string_view text);

} // namespace detail

} // namespace pmr_0
