/*
 * Checks how text with the registered sign becomes HTML: the sign goes into a sup element, the
 * rest is escaped, and a label is rich text just when the sign occurs.
 */
#include <pmr_dui/brand_text.h>

#include <gtest/gtest.h>

namespace {

TEST(BrandText, RegisteredHtml)
{
    struct Case
    {
        QString text;
        QString html;
    };
    const Case cases[] = {
        {"", ""},
        {u"Pelmora\u00ae Tintara"_qs, u"Pelmora<sup>\u00ae</sup> Tintara"_qs},
        {u"A\u00ae B\u00ae"_qs, u"A<sup>\u00ae</sup> B<sup>\u00ae</sup>"_qs},
        {R"(<b>"Tom" & 'Jerry'</b>)", "&lt;b&gt;&quot;Tom&quot; &amp; &#x27;Jerry&#x27;&lt;/b&gt;"},
        {"&lt;", "&amp;lt;"},
        {u"<\u00ae>"_qs, u"&lt;<sup>\u00ae</sup>&gt;"_qs},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pmr_dui::registered_html(c.text), c.html) << c.text.toStdString();
    EXPECT_EQ(QString::fromUtf8(pmr_dui::REGISTERED), u"\u00ae"_qs);
    // One UTF-16 unit, although the sign takes two bytes in UTF-8; reading the constant as Latin-1
    // would give two.
    EXPECT_EQ(QString::fromUtf8(pmr_dui::REGISTERED).size(), 1);
}

TEST(BrandText, TitleLabelRaisesTheSignOnlyWhenPresent)
{
    const auto rich = pmr_dui::title_label(u"1 < 2 Pelmora\u00ae"_qs);
    EXPECT_EQ(rich->parent(), nullptr);
    EXPECT_EQ(rich->textFormat(), Qt::RichText);
    EXPECT_EQ(rich->text(), u"1 &lt; 2 Pelmora<sup>\u00ae</sup>"_qs);

    // Without the sign the text is stored unescaped, so the plain format is what keeps the tags
    // from being rendered.
    const auto plain = pmr_dui::title_label("<b>bold</b>");
    EXPECT_EQ(plain->textFormat(), Qt::PlainText);
    EXPECT_EQ(plain->text(), "<b>bold</b>");
}

} // namespace
