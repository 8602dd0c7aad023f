/*
 * Combines a package's registered version with a commit and a modified flag, and renders the
 * result as one line. The build record is consulted first, then the recorded checkout, and failing
 * both the commit is unknown and counts as modified. Separate from that path, a version can be
 * read straight from a source file, which is checked as UTF-8 before its lines are searched.
 * Nothing here keeps state of its own.
 */
#include <pmr_0/code_stand.h>

#include <pmr_0/loaded_checkout.h>
#include <pmr_0/packages.h>
#include <pmr_0/text_lines.h>
#include <pmr_0/utf8_paths.h>

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>

#include <system_error>

namespace pmr_0 {
namespace {

// The marker "unknown" is itself seven characters long, so shortening a commit to this length
// leaves it whole.
constexpr std::size_t SHORT_COMMIT_LENGTH = 7;
constexpr char VERSION_ATTRIBUTE[] = "__version__";
constexpr char SEPARATOR[] = " \u00b7 ";
constexpr char MODIFIED_SUFFIX[] = " modified";

// The version of one line `__version__ = "<version>"`, or no value.
std::optional<std::string> version_of_line(std::string_view line)
{
    if (!line.starts_with(VERSION_ATTRIBUTE))
        return std::nullopt;
    line.remove_prefix(sizeof VERSION_ATTRIBUTE - 1);
    // The opening part takes 4 characters and the closing quote 1, so a minimum of 6 rejects an
    // empty version and a lone quote that would match as both ends. For ` = "1.2"`, 8 characters,
    // the value is the 3 characters from index 4.
    if (!line.starts_with(" = \"") || !line.ends_with('"') || line.size() < 6)
        return std::nullopt;
    const std::string_view value = line.substr(4, line.size() - 5);
    if (value.find('"') != std::string_view::npos)
        return std::nullopt;
    return std::string(value);
}

} // namespace

std::string to_text(CodeSource source)
{
    switch (source) {
    case CodeSource::GIT:
        return "git";
    case CodeSource::BUILD:
        return "build";
    case CodeSource::UNKNOWN:
        break;
    }
    return "unknown";
}

CodeSource code_source_from_text(std::string_view text)
{
    // Comparing against to_text() keeps both directions in step, but a new enumerator must also be
    // added to this list.
    for (CodeSource source : {CodeSource::GIT, CodeSource::BUILD, CodeSource::UNKNOWN}) {
        if (to_text(source) == text)
            return source;
    }
    throw ValueError("'" + std::string(text) + "' is not a valid CodeSource");
}

CodeStand code_stand(const std::string &package, const std::optional<std::filesystem::path> &repo)
{
    return detail::code_stand_from(package, read_build_info(), repo);
}

std::string code_stand_line(const CodeStand &stand)
{
    std::string line(first_code_points(stand.commit, SHORT_COMMIT_LENGTH));
    if (stand.version != UNKNOWN_CODE)
        line = stand.version + SEPARATOR + line;
    if (stand.modified)
        line += MODIFIED_SUFFIX;
    return line;
}

std::string package_version(const std::string &package)
{
    return registered_version(package).value_or(UNKNOWN_CODE);
}

std::string read_version_line(const std::filesystem::path &package_init)
{
    QFile file(qstring_of(package_init));
    if (!file.open(QIODevice::ReadOnly))
        throw IoError("cannot read " + package_init.string() + ": " +
                      file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll() returns bytes even after a failure, so only the error state tells a broken read
    // from a short or empty file.
    if (file.error() != QFileDevice::NoError)
        throw IoError("cannot read " + package_init.string() + ": " +
                      file.errorString().toStdString());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Converting to QString is what runs the decoder, so hasError() means something only
    // afterwards. Stateless makes a sequence cut off at the end of the file an error too.
    [[maybe_unused]] const QString decoded = decoder(bytes);
    if (decoder.hasError())
        throw ValueError("cannot decode " + package_init.string() + " as UTF-8");

    // Line ends are LF, CR LF or CR; the text is valid UTF-8, so it can be split by bytes.
    std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    while (true) {
        const auto end = text.find_first_of("\r\n");
        if (auto version = version_of_line(text.substr(0, end)))
            return *version;
        if (end == std::string_view::npos)
            break;
        // CR LF yields an extra empty line here, which version_of_line() rejects.
        text.remove_prefix(end + 1);
    }
    throw ValueError("no __version__ line in " + package_init.string());
}

namespace detail {

CodeStand code_stand_from(const std::string &package, const std::optional<BuildInfo> &info,
                          const std::optional<std::filesystem::path> &repo)
{
    const std::string version = package_version(package);
    if (info)
        return CodeStand{version, info->commit, info->modified, CodeSource::BUILD};
    const std::optional<LoadedCheckout> checkout =
        record_loaded_checkout(repo.value_or(base_library_dir()));
    if (!checkout)
        return CodeStand{version, UNKNOWN_CODE, true, CodeSource::UNKNOWN};
    return CodeStand{version, checkout->commit, !checkout->clean, CodeSource::GIT};
}

std::filesystem::path base_library_dir()
{
    const std::filesystem::path dir = std::filesystem::path(PMR_SOURCE_DIR) / "pmr_0";
    std::error_code ec;
    // The error code overload keeps a source folder absent at run time from throwing; the
    // unresolved absolute path is returned then.
    std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
    return ec ? std::filesystem::absolute(dir, ec) : resolved;
}

} // namespace detail

} // namespace pmr_0
