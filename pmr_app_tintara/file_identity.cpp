/*
 * Decides whether two paths reach one file, going from cheap evidence to costly: equal text, then
 * the system's own equivalence check, then a folder listing. The listing is read only when the
 * file names match but for letter case and both paths share a folder. File system errors raise no
 * exception here; they count as "not the same", "no names" or "no key". No state is kept, so each
 * answer holds only for the moment of the call.
 */
#include <pmr_app_tintara/file_identity.h>

#include <pmr_0/utf8_paths.h>

#include <QString>

#include <algorithm>
#include <system_error>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace pmr_app_tintara {

namespace {

bool equal_but_case(const std::filesystem::path &a, const std::filesystem::path &b)
{
    return pmr_0::qstring_of(a).compare(pmr_0::qstring_of(b), Qt::CaseInsensitive) == 0;
}

std::filesystem::path folder_of(const std::filesystem::path &path)
{
    // A bare "a.jpg" has an empty parent path, which could not be listed or compared as a folder.
    const std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The names of the folder's entries; none when it cannot be listed.
std::vector<std::filesystem::path> listing_of(const std::filesystem::path &folder)
{
    std::vector<std::filesystem::path> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename());
    return names;
}

} // namespace

std::filesystem::path detail::reached_name(const std::filesystem::path &name, bool found,
                                           const std::vector<std::filesystem::path> &listing)
{
    // The exact spelling goes first: with both "A.jpg" and "a.jpg" listed, each must reach itself.
    if (!found || std::find(listing.begin(), listing.end(), name) != listing.end())
        return name;
    const auto other =
        std::find_if(listing.begin(), listing.end(), [&](const std::filesystem::path &entry) {
            return equal_but_case(entry, name);
        });
    return other != listing.end() ? *other : name;
}

bool same_file(const std::filesystem::path &a, const std::filesystem::path &b)
{
    std::error_code error;
    // A missing file makes equivalent() set the error and return false, so the checks below still
    // run.
    if (a == b || std::filesystem::equivalent(a, b, error))
        return true;
    // Otherwise only two spellings of one name in one folder can still be one file, where the
    // file system ignores case but gives each spelling a file number of its own.
    if (!a.has_filename() || !b.has_filename() || !equal_but_case(a.filename(), b.filename()))
        return false;
    const std::filesystem::path folder = folder_of(a);
    if (folder != folder_of(b) && !std::filesystem::equivalent(folder, folder_of(b), error))
        return false;
    const std::vector<std::filesystem::path> listing = listing_of(folder);
    const auto reached = [&](const std::filesystem::path &path) {
        std::error_code missing;
        return detail::reached_name(path.filename(), std::filesystem::exists(path, missing),
                                    listing);
    };
    // With only "IMG.JPG" listed and both spellings found, "img.jpg" also becomes "IMG.JPG": same
    // file. If neither exists, the names stay different.
    return reached(a) == reached(b);
}

bool same_file_as_any(const std::filesystem::path &path,
                      const std::vector<std::filesystem::path> &paths)
{
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::filesystem::path &other) { return same_file(other, path); });
}

std::optional<FileKey> file_key(const std::filesystem::path &path)
{
#ifdef Q_OS_WIN
    (void)path;
    return std::nullopt;
#else
    struct stat status
    {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileKey{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
#endif
}

} // namespace pmr_app_tintara
