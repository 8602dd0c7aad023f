/*
 * Loads a file as bytes and accepts it only if all of it is UTF-8, or makes any text readable by
 * replacing bad bytes. Both ways rest on invalid_utf8_at(): read_utf8() throws at the first offset
 * it reports, while readable_utf8() repeats the search on the rest.
 */
#include <pmr_0/utf8_file.h>

#include <pmr_0/errors.h>
#include <pmr_0/utf8_paths.h>

#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace pmr_0 {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_io_error(int error)
{
    if (error == ENOENT)
        throw FileNotFoundError(std::generic_category().message(error));
    throw IoError(std::generic_category().message(error));
}

// The whole file as bytes. Throws IoError with the platform's message.
std::string read_bytes(const fs::path &path)
{
#ifdef Q_OS_WIN
    std::FILE *file = ::_wfopen(path.c_str(), L"rb");
#else
    std::FILE *file = std::fopen(path.c_str(), "rb");
#endif
    if (!file)
        throw_io_error(errno);
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(file, &std::fclose);

    std::string bytes;
    std::error_code ec;
    // The size is only a hint to save reallocations; the loop below reads to the end whatever it
    // says.
    if (const auto size = fs::file_size(path, ec); !ec)
        bytes.reserve(std::size_t(size));
    char chunk[1 << 16];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file))
        bytes.append(chunk, n);
    // fread() gives 0 both at the end and on an error, and errno may be unset, hence EIO.
    if (std::ferror(file))
        throw_io_error(errno ? errno : EIO);
    return bytes;
}

} // namespace

std::size_t invalid_utf8_at(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0)
            return i;
        i += length;
    }
    return std::string_view::npos;
}

std::string readable_utf8(std::string_view text)
{
    std::string readable;
    for (std::size_t at = invalid_utf8_at(text); at != std::string_view::npos;
         at = invalid_utf8_at(text)) {
        readable.append(text.substr(0, at)).append("\xEF\xBF\xBD");
        // Drops one byte only, so a cut sequence E2 82 gives two marks, and "caf\xE9.jpg" goes on
        // with ".jpg".
        text.remove_prefix(at + 1);
    }
    return readable.append(text);
}

std::string read_utf8(const std::filesystem::path &path)
{
    std::string text = read_bytes(path);
    if (const std::size_t at = invalid_utf8_at(text); at != std::string_view::npos)
        throw ValueError("invalid UTF-8 at byte " + std::to_string(at));
    return text;
}

} // namespace pmr_0
