#pragma once

// The font-file steps of the font tests' child scripts, which make the toolkit's fonts folder
// gain or lose a file between two steps of the code under test.

#include <filesystem>
#include <string>

namespace pmr_testing {

// Does the step argv[i]: "add <file>" copies the font file <file> from `real` into `fonts`,
// "remove <file>" removes it from `fonts`; both take the file name, so `i` moves on to it. Any
// other step does nothing.
inline void font_file_step(char **argv, int &i, const std::filesystem::path &real,
                           const std::filesystem::path &fonts)
{
    const std::string step = argv[i];
    if (step == "add") {
        const std::string file = argv[++i];
        std::filesystem::copy_file(real / file, fonts / file);
    } else if (step == "remove") {
        std::filesystem::remove(fonts / argv[++i]);
    }
}

} // namespace pmr_testing
