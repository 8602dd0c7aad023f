#pragma once

// Virtual screens for tests: the offscreen platform reads its screens from a JSON file, so a
// child process started with the platform text made here sees exactly these screens.

#include "testing/temp_dir.h"

#include <QRect>

#include <string>
#include <vector>

namespace pmr_testing {

struct Screen
{
    QRect geometry;
    double dpr = 1.0;
};

// Writes the screens (the first is the primary one) to `file` in `dir` and returns the value for
// QT_QPA_PLATFORM ("offscreen:configfile=<path>").
inline std::string offscreen_platform(const TempDir &dir, const std::string &file,
                                      const std::vector<Screen> &screens)
{
    std::string json = R"({"screens": [)";
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const QRect &g = screens[i].geometry;
        json += (i ? ", " : "") + std::string(R"({"name": "s)") + std::to_string(i) +
                R"(", "x": )" + std::to_string(g.x()) + R"(, "y": )" + std::to_string(g.y()) +
                R"(, "width": )" + std::to_string(g.width()) + R"(, "height": )" +
                std::to_string(g.height()) +
                R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": )" +
                std::to_string(screens[i].dpr) + "}";
    }
    json += "]}";
    return "offscreen:configfile=" + dir.write(file, json).string();
}

} // namespace pmr_testing
