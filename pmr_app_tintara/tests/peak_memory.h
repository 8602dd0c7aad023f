#pragma once

// The peak resident memory of this process, for tests that bound what an operation may take
// (Linux only: it reads and resets the kernel's high-water mark).

#include <fstream>
#include <string>

namespace pmr_fixtures {

// The highest resident memory since the start or the last reset_peak_memory(), in MB.
inline double peak_memory_mb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Starts the peak anew at the memory in use now.
inline void reset_peak_memory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace pmr_fixtures
