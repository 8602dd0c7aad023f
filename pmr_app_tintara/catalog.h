#pragma once

// The look catalog: the packs of looks on disk (a folder per pack with a pack.json index and the
// .cube files it names). load_catalog() reads the indexes once, in the GUI thread; a look's .cube
// file is read and parsed only when its filter is first asked for, from any thread. No Qt.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmr_app_tintara {

class LutFilter;

// The pack ids, in the order of the catalog; they are also the names of the pack folders.
inline constexpr std::array<std::string_view, 3> PACK_IDS = {"free", "pmr_app_tintara_pack_1",
                                                             "pmr_app_tintara_pack_2"};

// One look of a pack. Shared, never copied: the window and every background task hold the same
// std::shared_ptr<Look>. Its fields never change after creation and may be read from any thread.
class Look
{
public:
    Look(std::string pack_id, std::string title, std::filesystem::path source);
    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;

    const std::string pack_id;
    const std::string title;            // UTF-8
    const std::filesystem::path source; // the .cube file

    // "<pack_id>/<file name of source>" (UTF-8).
    std::string key() const;

    // The look's lookup-table filter, built on the first successful call and then handed to every
    // caller; safe from any thread (a first build for the same look is done once, under the
    // look's own lock). Throws pmr_0::IoError when the file is missing or unreadable,
    // pmr_0::ValueError when it is not UTF-8, CubeError for a malformed text and the filter's
    // ValueError for a size above 65. A failure is not remembered: the next call reads again.
    std::shared_ptr<const LutFilter> lut_filter() const;

private:
    mutable std::mutex _lock;
    mutable std::shared_ptr<const LutFilter> _filter;
};

// One pack: its looks in the order of its index, never empty in a loaded catalog.
struct Pack
{
    std::string pack_id;
    std::string title; // UTF-8
    std::vector<std::shared_ptr<Look>> looks;
};

// The packs found under `root` (default: the "looks" folder of the application package), in the
// order of PACK_IDS. Packs that cannot be read completely, and packs without looks, are left out
// silently; a look whose file is not an existing regular file is left out of its pack. Never
// throws for content on disk.
std::vector<Pack> load_catalog(std::optional<std::filesystem::path> root = std::nullopt);

// Builds the look's filter: no value when that works, the message when it fails with an
// input/output error or a CubeError; other failures pass through.
std::optional<std::string> check_look(const Look &look);

} // namespace pmr_app_tintara
