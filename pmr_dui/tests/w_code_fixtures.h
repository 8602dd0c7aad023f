#pragma once

// Code editors for the editor's tests: one of a text at a fixed size, its cursor set, and what
// its gutter strips show.

#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_p.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QRect>
#include <QTextCursor>
#include <QTextEdit>

#include <memory>
#include <set>

namespace pmr_dui_testing {

// An editor of `text` at a fixed size.
inline std::unique_ptr<pmr_dui::WidgetCode> editor_with(const QString &text,
                                                        QSize size = {500, 400})
{
    auto editor = std::make_unique<pmr_dui::WidgetCode>();
    editor->resize(size);
    editor->setPlainText(text);
    QCoreApplication::processEvents();
    return editor;
}

// The marker rectangle of block `i` as the strip draws it; an empty rectangle when it draws none.
inline QRect marker_of(const pmr_dui::detail::Area *area, int i)
{
    for (const pmr_dui::detail::Area::Marker &marker : area->_markers(area->rect()))
        if (marker.i == i)
            return marker.RT;
    return {};
}

inline QColor pixel(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

inline bool dot_on(pmr_dui::detail::Area *strip, int i)
{
    return pixel(strip, marker_of(strip, i).center() + QPoint(3, -4)) == QColor(Qt::red);
}

inline std::set<int> dots(pmr_dui::detail::Area *strip, int lines)
{
    std::set<int> blocks;
    for (int i = 0; i < lines; ++i)
        if (dot_on(strip, i))
            blocks.insert(i);
    return blocks;
}

inline void set_cursor(QTextEdit &editor, int anchor, int position)
{
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
}

inline void set_cursor(QTextEdit &editor, int position)
{
    set_cursor(editor, position, position);
}

} // namespace pmr_dui_testing
