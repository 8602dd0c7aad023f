/*
 * Builds caption labels, taking the detour through escaped HTML only for texts that hold the
 * registered sign.
 */
#include <pmr_dui/brand_text.h>

namespace pmr_dui {

QString registered_html(const QString &text)
{
    QString html = text;
    // The ampersand first, so the entities made below are not escaped again.
    html.replace(u'&', QStringLiteral("&amp;"))
        .replace(u'<', QStringLiteral("&lt;"))
        .replace(u'>', QStringLiteral("&gt;"))
        .replace(u'"', QStringLiteral("&quot;"))
        .replace(u'\'', QStringLiteral("&#x27;"));
    const QString sign = QString::fromUtf8(REGISTERED);
    // Comes after the escaping; done earlier, the angle brackets of these tags would themselves
    // become entities and show up as text.
    html.replace(sign, QStringLiteral("<sup>%1</sup>").arg(sign));
    return html;
}

std::unique_ptr<QLabel> title_label(const QString &text)
{
    auto label = std::make_unique<QLabel>();
    if (text.contains(QString::fromUtf8(REGISTERED))) {
        label->setTextFormat(Qt::RichText);
        label->setText(registered_html(text));
    } else {
        // Set explicitly, since a label's default format guesses and could render a caption that
        // looks like HTML as markup.
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
    }
    return label;
}

} // namespace pmr_dui
