#pragma once

// What the main-window tests share: a small look catalog of 2-entry cubes written into a temp
// folder, solid-colour photo files written with Qt, dialogs that answer from a script, and a
// wait until the window's background work has settled.

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/main_window.h>

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QColor>
#include <QColorSpace>
#include <QCoreApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRunnable>
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pmr_app_tintara::test {

// Generous: the tests run next to many others.
inline constexpr int WAIT_MS = 60000;

// A 2-entry cube sampling `f` at the corners of the unit cube, red fastest.
inline std::string corner_cube(const std::function<QColor(int r, int g, int b)> &f)
{
    std::string text = "TITLE \"fixture\"\nLUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) {
                const QColor c = f(r, g, b);
                text += std::to_string(c.red() / 255) + " " + std::to_string(c.green() / 255) +
                        " " + std::to_string(c.blue() / 255) + "\n";
            }
    return text;
}

// out = 255 - in per channel.
inline QColor inverted(QColor c)
{
    return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue());
}

// out = (blue, green, red).
inline QColor swapped(QColor c)
{
    return QColor(c.blue(), c.green(), c.red());
}

// The catalog of the tests:
//   "Pack One": "Deep Invert" (one/invert.cube), "Broken" (one/broken.cube, too few data lines)
//   "Pack Two": "Swap" (two/swap.cube)
struct FixtureCatalog
{
    static inline const QString INVERT = QStringLiteral("one/invert.cube");
    static inline const QString BROKEN = QStringLiteral("one/broken.cube");
    static inline const QString SWAP = QStringLiteral("two/swap.cube");

    FixtureCatalog()
    {
        const auto invert =
            dir.write("one/invert.cube", corner_cube([](int r, int g, int b) {
                          return QColor(255 * (1 - r), 255 * (1 - g), 255 * (1 - b));
                      }));
        const auto broken = dir.write("one/broken.cube", "LUT_3D_SIZE 2\n0 0 0\n");
        const auto swap = dir.write("two/swap.cube", corner_cube([](int r, int g, int b) {
                                        return QColor(255 * b, 255 * g, 255 * r);
                                    }));
        packs.push_back({"one",
                         "Pack One",
                         {std::make_shared<Look>("one", "Deep Invert", invert),
                          std::make_shared<Look>("one", "Broken", broken)}});
        packs.push_back({"two", "Pack Two", {std::make_shared<Look>("two", "Swap", swap)}});
    }

    pmr_testing::TempDir dir;
    std::vector<Pack> packs;
};

// A solid photo file written by Qt; format from the suffix. With `srgb` it embeds Qt's sRGB
// profile (PNG and JPEG writers both do).
inline std::filesystem::path write_photo(const std::filesystem::path &path, QColor colour,
                                         int width = 200, int height = 100, bool srgb = false)
{
    std::filesystem::create_directories(path.parent_path());
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(colour);
    if (srgb)
        image.setColorSpace(QColorSpace::SRgb);
    const bool jpeg = path.extension() == ".jpg" || path.extension() == ".JPG";
    // Through bytes, so that any file name serves.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, jpeg ? "JPEG" : "PNG", 100) ||
        !std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size()))
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

// Dialog answers given in advance, and what the window asked.
struct ScriptedDialogs
{
    std::deque<QStringList> file_answers;
    std::deque<QString> folder_answers;
    QStringList captions;
    std::vector<std::pair<QString, QString>> messages; // title, text

    static std::pair<std::shared_ptr<ScriptedDialogs>, WindowDialogs> make()
    {
        auto script = std::make_shared<ScriptedDialogs>();
        WindowDialogs d;
        d.open_file_names = [script](QWidget *, const QString &caption, const QString &filter) {
            script->captions.append(caption + QLatin1Char('|') + filter);
            QStringList answer;
            if (!script->file_answers.empty()) {
                answer = script->file_answers.front();
                script->file_answers.pop_front();
            }
            return answer;
        };
        d.existing_directory = [script](QWidget *, const QString &caption) {
            script->captions.append(caption);
            QString answer;
            if (!script->folder_answers.empty()) {
                answer = script->folder_answers.front();
                script->folder_answers.pop_front();
            }
            return answer;
        };
        d.information = [script](QWidget *, const QString &title, const QString &text) {
            script->messages.emplace_back(title, text);
        };
        return {script, std::move(d)};
    }
};

inline QString text_of(const std::filesystem::path &path)
{
    return QString::fromStdString(path.string());
}

// Holds a pool thread until `open`, then works 100 ms more and records that it ended.
class Gate : public QRunnable
{
public:
    Gate(std::atomic<bool> &open, std::atomic<bool> &ended)
        : _open(open)
        , _ended(ended)
    {}
    void run() override
    {
        while (!_open)
            QThread::msleep(1);
        QThread::msleep(100);
        _ended = true;
    }

private:
    std::atomic<bool> &_open;
    std::atomic<bool> &_ended;
};

// Runs the event loop until both pools are idle and every result they queued has been handled
// (a handled result may start further tasks, which are waited for too). A task started while
// results are handled may end before the pools are asked again, so the rounds go on until one
// starts no task: the window's tokens count the renders and thumbnail runs it starts.
inline void settle(MainWindow &window)
{
    for (;;) {
        window.pool->waitForDone();
        window.export_pool->waitForDone();
        const int render_token = window.render_token;
        const int thumb_token = window.thumb_token;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (render_token == window.render_token && thumb_token == window.thumb_token &&
            window.pool->activeThreadCount() == 0 && window.export_pool->activeThreadCount() == 0)
            return;
    }
}

// Triggers the entry of the window's menus whose text is `entry`.
inline void trigger_menu_entry(QMainWindow &window, const QString &entry)
{
    for (QAction *menu : window.menuBar()->actions())
        for (QAction *action : menu->menu()->actions())
            if (action->text() == entry) {
                action->trigger();
                return;
            }
    FAIL() << "no entry " << entry.toStdString();
}

// The colour at the centre of an image.
inline QColor centre_colour(const QImage &image)
{
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Whether two colours differ by at most `tolerance` in every channel.
inline bool near(QColor a, QColor b, int tolerance = 1)
{
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace pmr_app_tintara::test
