#pragma once

// A temporary folder for one test, removed with everything in it when the test ends, and the
// reading of a file that a test wrote or made the code under test write.

#include <QDir>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace pmr_testing {

// The bytes of the file `path`; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir
{
public:
    TempDir() { _dir.setAutoRemove(true); }
    // By the file system's own names: QTemporaryDir cannot remove a name that is no UTF-8.
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path(), ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::filesystem::path path() const { return _dir.path().toStdString(); }
    std::filesystem::path operator/(const std::string &name) const { return path() / name; }

    // Writes `bytes` to `name` (a relative path; folders are created) and returns the path.
    std::filesystem::path write(const std::string &name, const std::string &bytes) const
    {
        std::filesystem::path p = path() / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    QTemporaryDir _dir;
};

} // namespace pmr_testing
