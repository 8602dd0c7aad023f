#pragma once

// Renders a widget, with its children, from the widget tree into a PNG file. Works without a
// screen (offscreen platform). GUI thread only.

#include <QString>

#include <optional>

class QFile;
class QWidget;

namespace pmr_dui {

// Writes `widget` (default: the widget the host attached to the application object as its
// dynamic property "frame", a QObject pointer) as PNG to `path` (default: a new file
// "pmr_screenshot_<32 hex digits>.png" in the temporary folder, readable by its owner only)
// and returns the path. A given path is replaced when it exists. The image is encoded before
// the file is opened, so a failure to open changes nothing on disk.
// Throws pmr_0::ValueError "no widget given and no app.frame available" and pmr_0::IoError
// when the file cannot be opened or written.
QString screenshot(QWidget *widget = nullptr, const std::optional<QString> &path = std::nullopt);

// Attaches `frame` to the running application as the widget that screenshot() renders by
// default, unless one is attached already (which stays). It is let go when it is destroyed.
void attach_app_frame(QWidget *frame);

namespace detail {
// Creates `file`'s path as a new file, readable and writable by the owner only, and opens it
// for writing; an existing file or link there is neither followed nor touched (false).
bool create_private_file(QFile &file);
} // namespace detail

} // namespace pmr_dui
