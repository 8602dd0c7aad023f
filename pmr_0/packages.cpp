/*
 * Keeps package versions in one process-wide map behind a mutex, and finds data folders from the
 * environment and the disk. The two halves share no state: package_dir() also answers for a
 * package that was never registered.
 */
#include <pmr_0/packages.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

namespace pmr_0 {
namespace {

struct Registry
{
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> versions;
};

Registry &registry()
{
    // Built on the first call, so code running during static initialisation can use it too.
    static Registry instance;
    return instance;
}

} // namespace

void register_package(const std::string &package, std::optional<std::string> version)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    // Registering a package again replaces its earlier version.
    r.versions[package] = std::move(version);
}

bool is_package_registered(const std::string &package)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return r.versions.count(package) != 0;
}

std::optional<std::string> registered_version(const std::string &package)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.versions.find(package);
    if (it == r.versions.end())
        return std::nullopt;
    return it->second;
}

std::filesystem::path executable_dir()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the working directory stands in.
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::filesystem::path package_dir(const std::string &package)
{
    std::string var = "PMR_PACKAGE_DIR_" + package;
    // toupper() needs a non-negative value, hence unsigned char; "pmr_app_tintara" gives
    // PMR_PACKAGE_DIR_PMR_APP_TINTARA.
    std::transform(var.begin(), var.end(), var.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    if (const char *env = std::getenv(var.c_str()); env && *env)
        return env;
    std::error_code ec;
    std::filesystem::path beside = executable_dir() / package;
    // With `ec`, a failed check counts as no folder instead of throwing.
    if (std::filesystem::is_directory(beside, ec))
        return beside;
    return std::filesystem::path(PMR_SOURCE_DIR) / package;
}

} // namespace pmr_0
