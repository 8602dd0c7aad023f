#include <pmr_app_tintara/catalog.h>

#include <pmr_app_tintara/cube_lut.h>
#include <pmr_app_tintara/lut_filter.h>

#include <pmr_0/errors.h>
#include <pmr_0/packages.h>
#include <pmr_0/utf8_file.h>
#include <pmr_0/utf8_paths.h>

#include <nlohmann/json.hpp>

namespace pmr_app_tintara {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char INDEX_FILE[] = "pack.json";
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
// An index nested deeper than this is left out like any unreadable one: what is read is later
// written back as text (a title that is not a string), which recurses once per level.
constexpr std::size_t MAX_INDEX_DEPTH = 64;

using pmr_0::read_utf8;

// A title as text: a string as it is, any other JSON value in its JSON form (a number in its
// decimal form).
std::string title_text(const json &value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The pack in `folder`, or no value when its index cannot be read completely.
std::optional<Pack> read_pack(std::string_view pack_id, const fs::path &folder)
{
    std::string text;
    try {
        text = read_utf8(folder / INDEX_FILE);
    } catch (const pmr_0::Error &) {
        return std::nullopt;
    }
    // The JSON reader would skip a byte-order mark; as a character it is not JSON.
    if (text.starts_with(UTF8_BOM))
        return std::nullopt;
    bool too_deep = false;
    const json index = json::parse(
        text,
        [&too_deep](int depth, json::parse_event_t event, const json &) {
            if ((event == json::parse_event_t::object_start ||
                 event == json::parse_event_t::array_start) &&
                std::size_t(depth) >= MAX_INDEX_DEPTH)
                too_deep = true;
            return !too_deep; // keeps nothing more once the index is known to be refused
        },
        false);
    if (too_deep || index.is_discarded() || !index.is_object())
        return std::nullopt;
    const auto looks = index.find("looks");
    if (looks == index.end() || !looks->is_array())
        return std::nullopt;

    Pack pack{std::string(pack_id), {}, {}};
    for (const json &entry : *looks) {
        if (!entry.is_object())
            return std::nullopt;
        const auto file = entry.find("file");
        if (file == entry.end() || !file->is_string())
            return std::nullopt;
        fs::path source = folder / pmr_0::path_from_utf8(file->get<std::string>());
        std::error_code ec;
        if (!fs::is_regular_file(source, ec))
            continue;
        const auto title = entry.find("title");
        if (title == entry.end())
            return std::nullopt;
        pack.looks.push_back(
            std::make_shared<Look>(pack.pack_id, title_text(*title), std::move(source)));
    }
    const auto title = index.find("title");
    if (title == index.end())
        return std::nullopt;
    pack.title = title_text(*title);
    return pack;
}

} // namespace

Look::Look(std::string pack_id, std::string title, std::filesystem::path source)
    : pack_id(std::move(pack_id))
    , title(std::move(title))
    , source(std::move(source))
{}

std::string Look::key() const
{
    return pack_id + "/" + pmr_0::utf8_of(source.filename());
}

std::shared_ptr<const LutFilter> Look::lut_filter() const
{
    std::lock_guard lock(_lock);
    if (!_filter)
        _filter = parse_cube(read_utf8(source)).to_filter();
    return _filter;
}

std::vector<Pack> load_catalog(std::optional<std::filesystem::path> root)
{
    const fs::path base = root ? *root : pmr_0::package_dir("pmr_app_tintara") / "looks";
    std::vector<Pack> packs;
    for (const std::string_view id : PACK_IDS) {
        const fs::path folder = base / fs::path(std::string(id));
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            continue;
        std::optional<Pack> pack = read_pack(id, folder);
        if (pack && !pack->looks.empty())
            packs.push_back(std::move(*pack));
    }
    return packs;
}

std::optional<std::string> check_look(const Look &look)
{
    try {
        look.lut_filter();
        return std::nullopt;
    } catch (const pmr_0::IoError &e) {
        return e.what();
    } catch (const CubeError &e) {
        return e.what();
    }
}

} // namespace pmr_app_tintara
