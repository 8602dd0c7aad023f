/*
 * The errno overload wraps its number and hands over to the error_code overload, which picks the
 * exception type.
 */
#include <pmr_0/os_error.h>

#include <pmr_0/errors.h>
#include <pmr_0/utf8_paths.h>

namespace pmr_0 {

void throw_os_error(const std::error_code &code, const std::filesystem::path &path)
{
    std::string message = code.message() + ": '" + utf8_of(path) + "'";
    // Compares with a portable condition, so ENOENT matches in the system and generic categories
    // alike.
    if (code == std::errc::no_such_file_or_directory)
        throw FileNotFoundError(std::move(message));
    throw IoError(std::move(message));
}

void throw_os_error(int error, const std::filesystem::path &path)
{
    throw_os_error(std::error_code(error, std::generic_category()), path);
}

} // namespace pmr_0
