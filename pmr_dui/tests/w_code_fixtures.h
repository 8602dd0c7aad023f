#pragma once

// What the code editor's test files share: an editor of a text at a fixed size, the markers of
// its gutter strips, what they show and presses on them, its text cursor, and an editor to type
// into.

#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_p.h>

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QColor>
#include <QCompleter>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStringList>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace pmr_dui_testing {

using pmr_dui::detail::Area;

enum Strip { NUMBER, BREAK, FOLD, PAD, LABEL };

// An editor of `text` at a fixed size.
inline std::unique_ptr<WidgetCode> editor_with(const QString &text, QSize size = {500, 400})
{
    auto editor = std::make_unique<WidgetCode>();
    editor->resize(size);
    editor->setPlainText(text);
    QCoreApplication::processEvents();
    return editor;
}

// The marker rectangle of block `i` as the strip draws it; an empty rectangle when it draws none.
inline QRect marker_of(const Area *area, int i)
{
    for (const Area::Marker &marker : area->_markers(area->rect()))
        if (marker.i == i)
            return marker.RT;
    return {};
}

inline std::vector<int> marked_blocks(const Area *area)
{
    std::vector<int> blocks;
    for (const Area::Marker &marker : area->_markers(area->rect()))
        blocks.push_back(marker.i);
    return blocks;
}

inline QColor pixel(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

inline bool dot_on(Area *strip, int i)
{
    return pixel(strip, marker_of(strip, i).center() + QPoint(3, -4)) == QColor(Qt::red);
}

inline std::set<int> dots(Area *strip, int lines)
{
    std::set<int> blocks;
    for (int i = 0; i < lines; ++i)
        if (dot_on(strip, i))
            blocks.insert(i);
    return blocks;
}

inline void send_mouse(QWidget *widget, QEvent::Type type, QPoint pos,
                       Qt::MouseButton button = Qt::LeftButton)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), button, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// A press (and release) in the middle of block `i`'s marker.
inline void click_block(Area *area, int i, Qt::MouseButton button = Qt::LeftButton)
{
    const QPoint at = marker_of(area, i).center();
    send_mouse(area, QEvent::MouseButtonPress, at, button);
    send_mouse(area, QEvent::MouseButtonRelease, at, button);
}

inline std::pair<int, int> selection_of(const QTextEdit &editor)
{
    return {editor.textCursor().anchor(), editor.textCursor().position()};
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

// A shown, active editor with the focus, to type into.
struct Typing
{
    explicit Typing(const QString &text = QString(), int cursor = -1)
        : editor(editor_with(text))
    {
        editor->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(editor.get()));
        editor->setFocus();
        completer = editor->findChild<QCompleter *>();
        set_cursor(*editor, cursor < 0 ? static_cast<int>(text.size()) : cursor);
    }

    QAbstractItemView *popup() const { return completer->popup(); }
    bool open() const { return popup()->isVisible(); }
    // Where Qt delivers a key press: to an open popup (whose completer hands most keys on to the
    // editor), else to the editor.
    QWidget *receiver() const
    {
        QWidget *popup = QApplication::activePopupWidget();
        return popup ? popup : editor.get();
    }
    void type(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(receiver(), c.toLatin1());
    }
    // A press and release of `key` that types `text`, as the window system would send them.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
               const QString &text = QString())
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(receiver(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QCoreApplication::sendEvent(receiver(), &release);
    }
    // What the open popup lists; nothing while it is hidden.
    QStringList listed() const
    {
        QStringList items;
        const QAbstractItemModel *model = completer->completionModel();
        for (int row = 0; open() && row < model->rowCount(); ++row)
            items << model->index(row, 0).data().toString();
        return items;
    }
    QString current() const { return popup()->currentIndex().data().toString(); }

    std::unique_ptr<WidgetCode> editor;
    QCompleter *completer = nullptr;
};

} // namespace pmr_dui_testing
