/*
 * Makes a record of the commit, state, time and kind of a build, writes it as lines of "NAME =
 * value", and reads such a record back. build_info_of() gathers the values and write_build_info()
 * stores them in a file. read_build_info() does not open that file: it parses the text compiled
 * into the program. build_record_text() and parse_line() share one format, so a change to either
 * must be matched in the other.
 */
#include <pmr_0/build_info.h>
#include <pmr_0/build_info_p.h>
#include <pmr_0/utf8_paths.h>

#include <QSaveFile>

#include <cstdio>
#include <map>
#include <variant>

namespace pmr_0 {
namespace {

constexpr char UNKNOWN_COMMIT[] = "unknown";
constexpr char REFUSED_MESSAGE[] = "prd build needs a readable git checkout without changes: ";

std::string utc_text(std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    // floor rounds towards the earlier second and day, so the time of day is never negative, even
    // for times before 1970.
    const auto secs = floor<seconds>(now);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss time{secs - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return text;
}

// A value of the record: a quoted text, the word True or False, or anything else (readable in
// the form, but of no type the record accepts).
struct OtherValue
{};
using RecordValue = std::variant<std::string, bool, OtherValue>;

// Accepts ASCII letters, digits and underscores, with no digit first. The empty check must precede
// name[0].
bool is_name(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name) {
        const bool ok =
            c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// The name and value of one line "NAME = value"; no value when the line is not in that form.
std::optional<std::pair<std::string, RecordValue>> parse_line(std::string_view line)
{
    // The first " = " splits the line, so a value may hold another: KIND = "a = b" gives the name
    // KIND and the text a = b.
    const auto eq = line.find(" = ");
    if (eq == std::string_view::npos || !is_name(line.substr(0, eq)))
        return std::nullopt;
    const std::string name(line.substr(0, eq));
    const std::string_view value = line.substr(eq + 3);
    if (value == "True")
        return std::pair{name, RecordValue(true)};
    if (value == "False")
        return std::pair{name, RecordValue(false)};
    // The size test refuses a lone quote, which would otherwise count as both the opening and the
    // closing one.
    if (value.starts_with('"')) {
        // Texts are written without escaping, so a quote inside one cannot be read back.
        if (value.size() < 2 || !value.ends_with('"') ||
            value.substr(1, value.size() - 2).find('"') != std::string_view::npos)
            return std::nullopt;
        return std::pair{name, RecordValue(std::string(value.substr(1, value.size() - 2)))};
    }
    // Something like X = 12 ends up here: the line is accepted, but its value matches neither type
    // that the record asks for.
    if (value.empty() || value.find_first_of("\"'") != std::string_view::npos)
        return std::nullopt;
    return std::pair{name, RecordValue(OtherValue{})};
}

} // namespace

BuildInfo build_info_of(const std::filesystem::path &repo, const std::string &kind,
                        const std::optional<LoadedCheckout> &checkout,
                        std::optional<std::chrono::system_clock::time_point> now)
{
    // A state passed by the caller is used as it is, and the repository is then not read.
    const std::optional<LoadedCheckout> state = checkout ? checkout : read_checkout_state(repo);
    // This test comes before any value is made, so a refused production build yields no record.
    // Other kinds go on with a changed or unreadable checkout.
    if (kind == BUILD_KIND_PRD && (!state || !state->clean))
        throw ProductionBuildRefused(REFUSED_MESSAGE + repo.string());
    const std::string built_utc = utc_text(now.value_or(std::chrono::system_clock::now()));
    // An unreadable checkout is recorded as modified, so it can't pass for a known clean commit.
    if (!state)
        return BuildInfo{UNKNOWN_COMMIT, true, built_utc, kind};
    return BuildInfo{state->commit, !state->clean, built_utc, kind};
}

std::filesystem::path write_build_info(const std::filesystem::path &package_dir,
                                       const BuildInfo &info)
{
    const std::filesystem::path target = package_dir / BUILD_INFO_MODULE;
    detail::write_file_atomically(target, detail::build_record_text(info));
    return target;
}

std::optional<BuildInfo> read_build_info()
{
    const std::optional<std::string_view> text = detail::compiled_build_record();
    if (!text)
        return std::nullopt;
    return detail::parse_build_record(*text);
}

namespace detail {

void write_file_atomically(const std::filesystem::path &path, std::string_view text)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(). On an earlier
    // failure the object is destroyed uncommitted, and the old file stays.
    QSaveFile file(qstring_of(path));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit())
        throw IoError("cannot write " + path.string() + ": " + file.errorString().toStdString());
}

std::string build_record_text(const BuildInfo &info)
{
    return "COMMIT = \"" + info.commit + "\"\n" +
           "MODIFIED = " + (info.modified ? "True" : "False") + "\n" + "BUILT_UTC = \"" +
           info.built_utc + "\"\n" + "KIND = \"" + info.kind + "\"\n";
}

std::optional<BuildInfo> parse_build_record(std::string_view text)
{
    std::map<std::string, RecordValue> values;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // When no line feed is left, `end` is npos and substr takes the rest, so a last line
        // without one is still read.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty())
            continue;
        auto entry = parse_line(line);
        // One malformed line rejects the whole record, whereas empty lines are skipped.
        if (!entry)
            return std::nullopt;
        // A repeated name keeps its last value. Names that the record doesn't use are stored and
        // ignored.
        values.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }

    // Gives null both for a missing name and for a value of another type, such as COMMIT = True.
    // The pointer refers into `values`, which must not change while it is in use.
    const auto text_of = [&](const char *name) -> const std::string * {
        auto it = values.find(name);
        return it == values.end() ? nullptr : std::get_if<std::string>(&it->second);
    };
    const std::string *commit = text_of("COMMIT");
    const std::string *built_utc = text_of("BUILT_UTC");
    const std::string *kind = text_of("KIND");
    const auto modified_it = values.find("MODIFIED");
    const bool *modified =
        modified_it == values.end() ? nullptr : std::get_if<bool>(&modified_it->second);
    if (!commit || !modified || !built_utc || !kind ||
        (*kind != BUILD_KIND_DEV && *kind != BUILD_KIND_PRD))
        return std::nullopt;
    return BuildInfo{*commit, *modified, *built_utc, *kind};
}

} // namespace detail

} // namespace pmr_0
