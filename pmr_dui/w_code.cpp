#include <pmr_dui/w_code.h>

#include <pmr_dui/syntax_colouring.h>
#include <pmr_dui/util.h>
#include <pmr_dui/widget_identify.h>

#include <pmr_0/log_category.h>

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

PMR_DUI_WIDGET_SOURCE(WidgetCode);
PMR_DUI_WIDGET_SOURCE(pmr_dui::WidgetCodeX);

namespace {

// The module's logger; it only ever logs warnings.
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.w_code")

constexpr char APPLY_LANGUAGE_AND_STYLE_WARNING[] = "TODO: apply_language_and_style";

using pmr_dui::syntax_colouring::Highlighter;

} // namespace

// --- WidgetCode -----------------------------------------------------------------------------

// The order of construction: the text edit and the host attributes (the initialisers), the
// gutter strips, the editor's own set-up, the completer, all strips shown; then the editor shows
// itself, and the viewport margins are tuned to the strips now visible.
WidgetCode::WidgetCode(QWidget *parent)
    : QTextEdit(parent)
    , context_menu_extension([](QMenu *) {})
{
    _ui_arrange_self();
    show();
}

// The order of the set-up: no extra selections, the find bar, the font, the state of the line
// marks, folds and background, the highlighter, the signal wiring.
void WidgetCode::_ui_arrange_self()
{
    setExtraSelections({});
    QFont font = pmr_dui::font_fixed_pitch();
    font.setPointSize(FONT_SIZE_DEFAULT);
    setFont(font);
    _highlight = new Highlighter(this, QString::fromLatin1(LANGUAGE_DEFAULT),
                                 QString::fromLatin1(STYLE_DEFAULT));
}

namespace pmr_dui {

// --- WidgetCodeX ----------------------------------------------------------------------------

WidgetCodeX::WidgetCodeX(QWidget *parent)
    : QWidget(parent)
    , _language(QString::fromLatin1(WidgetCode::LANGUAGE_DEFAULT))
    , _style(QString::fromLatin1(WidgetCode::STYLE_DEFAULT))
{
    auto *layout = new QVBoxLayout(this);
    w_code = new WidgetCode(this);
    layout->addWidget(w_controls());
    layout->addWidget(w_code);
    // The choosers are connected by now: each of these that changes its chooser applies it.
    _cb_language->setCurrentText(_language);
    _cb_style->setCurrentText(_style);
}

QWidget *WidgetCodeX::w_controls()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    // Each chooser is filled before it is connected, so filling (which makes the first item
    // current) applies nothing.
    const auto chooser = [row, layout](QStringList names) {
        auto *box = new QComboBox(row);
        std::sort(names.begin(), names.end());
        box->addItems(names);
        layout->addWidget(box);
        return box;
    };
    _cb_language = chooser(syntax_colouring::language_names());
    connect(_cb_language, &QComboBox::currentTextChanged, this, &WidgetCodeX::_apply_language);
    _cb_style = chooser(syntax_colouring::style_names());
    connect(_cb_style, &QComboBox::currentTextChanged, this, &WidgetCodeX::_apply_style);
    return row;
}

void WidgetCodeX::apply_language_and_style(const QString &language, const QString &style)
{
    qCWarning(LOGGER, "%s", APPLY_LANGUAGE_AND_STYLE_WARNING);
    _cb_language->setCurrentText(language);
    _cb_style->setCurrentText(style);
}

void WidgetCodeX::_apply_language(const QString &language)
{
    _language = language;
    _ui_renew_highlight();
}

void WidgetCodeX::_apply_style(const QString &style)
{
    _style = style;
    _ui_renew_highlight();
}

void WidgetCodeX::_ui_renew_highlight()
{
    // Qt would keep the old highlighter on the document as well, both colouring it.
    delete w_code->_highlight;
    w_code->_highlight = new Highlighter(w_code, _language, _style);
}

// --- Host callbacks -------------------------------------------------------------------------

namespace detail {

void warn_host_callback_failed(const char *callback, const char *error)
{
    qCWarning(LOGGER).noquote() << QStringLiteral("Host callback %1 failed: %2")
                                       .arg(QString::fromUtf8(callback), QString::fromUtf8(error));
}

} // namespace detail

} // namespace pmr_dui
