#pragma once

// The toolkit's code editor: WidgetCode, a text edit for short Python texts in a fixed-pitch
// font, coloured by syntax; and WidgetCodeX, the editor under choosers of its language and
// colour style. GUI thread only.

#include <QColor>
#include <QString>
#include <QTextEdit>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

class QComboBox;
class QMenu;

namespace pmr_dui {
class WidgetCodeX;
namespace syntax_colouring {
class Highlighter;
}
} // namespace pmr_dui

// The code editor. A host creates it (the constructor returns it built and shown: a window of
// its own while it has no parent), puts it into a layout and customises it through the public
// host attributes instead of deriving from it; the signals carry no arguments, and the receiver
// reads the state back. Its children (highlighter and the like) have it as their parent and die
// with it; it owns no thread, timer, file or setting.
//
// The class is declared outside the toolkit's namespace so that Qt knows it by the bare name
// "WidgetCode", which its style-sheet rule selects; pmr_dui::WidgetCode names it as well.
class WidgetCode : public QTextEdit
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    // Background of the current line.
    static constexpr QColor CURRENT_LINE_COLOR{255, 220, 60, 90};
    // Background of the error line.
    static constexpr QColor ERROR_LINE_COLOR{220, 40, 40, 90};
    // The steps of the font zoom, in points, ascending.
    static constexpr std::array<int, 26> FONT_SIZES{6,  7,  8,  9,  10, 11, 12, 13, 14,
                                                    15, 16, 17, 18, 19, 20, 22, 24, 26,
                                                    28, 30, 35, 40, 45, 50, 55, 60};
    // Point size of the editor's initial font.
    static constexpr int FONT_SIZE_DEFAULT = 10;
    // The language and the colour style of the editor's highlighter, as the syntax-colouring
    // library names them.
    static constexpr char LANGUAGE_DEFAULT[] = "Python";
    static constexpr char STYLE_DEFAULT[] = "material";

    explicit WidgetCode(QWidget *parent = nullptr);

    // Host attributes, read at the moment of use, so a new value takes effect at once. An empty
    // callback means none; a callback that throws is caught where the editor calls it, with a
    // warning on "pmr_dui.w_code", and gives no value.
    //
    // A name's text for its hover text (the current value of a variable of that name, say).
    std::function<std::optional<QString>(const QString &name)> value_hint;
    // Called with the context menu before it opens, to add entries to it.
    std::function<void(QMenu *menu)> context_menu_extension;
    // The name of the scope of a line: called with the whole plain text and the 0-based block
    // number of the text cursor.
    std::function<std::optional<QString>(const QString &text, int block)> scope_provider;
    // Why the text is read-only, for a read-only editor's disabled Insert menu.
    QString read_only_reason;

Q_SIGNALS:
    // The user asked to save the text; the editor itself saves nothing.
    void save_requested();
    // The breakpoints were set or toggled; the receiver reads them back.
    void breakpoints_changed();

private:
    friend class pmr_dui::WidgetCodeX;

    // The editor's own set-up, called once by the constructor.
    void _ui_arrange_self();

    // The highlighter on the document, a child of the editor; read afresh at each use, since the
    // try-out widget replaces it.
    pmr_dui::syntax_colouring::Highlighter *_highlight = nullptr;
};

namespace pmr_dui {

using ::WidgetCode;

// A try-out widget: the editor below a row of two choosers, one of every language and one of
// every colour style name that the syntax-colouring library lists (sorted by character codes,
// so capitals come first). A choice in either gives the editor a new highlighter with the
// language and the style chosen last. Nothing in the toolkit creates it.
class WidgetCodeX : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    explicit WidgetCodeX(QWidget *parent = nullptr);

    // Logs a warning, then selects the language and the style in their choosers. Each applies
    // only when it changes its chooser's current item: a name the chooser does not hold (compared
    // exactly) or that is already chosen leaves the highlighter as it is.
    void apply_language_and_style(const QString &language, const QString &style);

    // The editor, a child of this widget.
    WidgetCode *w_code = nullptr;

private:
    // Builds the row of the two choosers.
    QWidget *w_controls();
    void _apply_language(const QString &language);
    void _apply_style(const QString &style);
    // Replaces the editor's highlighter by one with _language and _style.
    void _ui_renew_highlight();

    QComboBox *_cb_language = nullptr;
    QComboBox *_cb_style = nullptr;
    QString _language;
    QString _style;
};

namespace detail {

// Warns on "pmr_dui.w_code" that the host callback `callback` failed with `error`.
void warn_host_callback_failed(const char *callback, const char *error);

// Calls a host callback of the editor with `args`. A callback that throws is warned about and
// gives what an empty one gives: no value (or nothing, for one without a result).
template<class R, class... Params, class... Args>
R call_host(const char *name, const std::function<R(Params...)> &callback, Args &&...args)
{
    if (!callback)
        return R();
    try {
        return callback(std::forward<Args>(args)...);
    } catch (const std::exception &error) {
        warn_host_callback_failed(name, error.what());
    } catch (...) {
        warn_host_callback_failed(name, "unknown exception");
    }
    return R();
}

} // namespace detail

} // namespace pmr_dui
