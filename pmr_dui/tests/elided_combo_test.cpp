/*
 * Tests a combo box that shortens long entries in the middle and keeps their full text as
 * tooltips. The helpers read all rows back as lists, so that one comparison covers text, order and
 * tooltips after each way of changing the model. The last test works on pixels: an ordinary
 * QComboBox holding the already shortened text must give the same picture.
 */
#include <pmr_dui/elided_combo.h>

#include <pmr_dui/widget_identify.h>

#include <QAbstractItemView>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <gtest/gtest.h>

namespace {

using pmr_dui::ElidedComboBox;

constexpr char LONG_ENTRY[] =
    "/home/someone/Pictures/2024/Holidays/Seaside/evening_over_the_bay.jpg";

// A row with no tooltip set reads "(none)", which keeps it apart from a row whose tooltip is an
// empty string. Both occur below.
QStringList tooltips(const QComboBox &combo)
{
    QStringList tips;
    for (int row = 0; row < combo.count(); ++row) {
        const QVariant tip = combo.itemData(row, Qt::ToolTipRole);
        tips << (tip.isValid() ? tip.toString() : "(none)");
    }
    return tips;
}

QStringList texts(const QComboBox &combo)
{
    QStringList all;
    for (int row = 0; row < combo.count(); ++row)
        all << combo.itemText(row);
    return all;
}

TEST(ElidedComboBox, MarksItselfAndElidesItsListInTheMiddle)
{
    ElidedComboBox combo;
    // The name is spelled out here, so changing the constant's value fails the test even if the
    // widget follows along.
    EXPECT_EQ(QString(pmr_dui::ELIDED_ENTRIES_PROPERTY), "elided_entries");
    const QVariant marked = combo.property("elided_entries");
    EXPECT_EQ(marked.typeId(), QMetaType::Bool);
    EXPECT_TRUE(marked.toBool());
    EXPECT_EQ(combo.view()->textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(combo.toolTip(), QString());
    EXPECT_EQ(
        pmr_dui::detail::registered_widget_source(typeid(ElidedComboBox)).value_or("").filename(),
        "elided_combo.cpp");
}

TEST(ElidedComboBox, EveryWayOfAddingEntriesGivesThemTheirFullTextAsTooltip)
{
    ElidedComboBox combo;
    combo.addItem(LONG_ENTRY);
    combo.addItem(QIcon(), "short", 42);
    combo.addItems({"b1", "b2"});
    combo.insertItem(0, "first");
    // Row 2 is counted after "first" went in at 0, so the pair lands between the long entry and
    // "short".
    combo.insertItems(2, {"i1", "i2"});
    const QStringList expected = {"first", LONG_ENTRY, "i1", "i2", "short", "b1", "b2"};
    EXPECT_EQ(texts(combo), expected);
    EXPECT_EQ(tooltips(combo), expected);

    // Rows put into the model directly: the text the model holds when it reports them.
    auto *model = qobject_cast<QStandardItemModel *>(combo.model());
    ASSERT_NE(model, nullptr);
    model->appendRow(new QStandardItem("direct"));
    // The row is reported before it has any text, so its tooltip becomes an empty string rather
    // than staying unset. The setData that follows changes the text alone.
    model->insertRows(0, 1);
    model->setData(model->index(0, 0), "named later");
    EXPECT_EQ(tooltips(combo).front(), "");
    EXPECT_EQ(tooltips(combo).back(), "direct");
    EXPECT_EQ(texts(combo).front(), "named later");
}

TEST(ElidedComboBox, OnlyItsOwnSetItemTextRenewsATooltip)
{
    ElidedComboBox combo;
    combo.addItems({"a", "b", "c", "d"});
    combo.setItemText(0, "A");
    combo.setItemData(1, "B", Qt::DisplayRole);
    combo.model()->setData(combo.model()->index(2, 0), "C");
    // QComboBox::setItemText is not virtual, so a call through the base reference passes by the
    // subclass's own version and the tooltip stays "d".
    static_cast<QComboBox &>(combo).setItemText(3, "D");
    EXPECT_EQ(texts(combo), QStringList({"A", "B", "C", "D"}));
    EXPECT_EQ(tooltips(combo), QStringList({"A", "b", "c", "d"}));

    // One below the first row, one past the last and one far off: each call must neither change a
    // row nor add one.
    for (int outside : {-1, 4, 100})
        combo.setItemText(outside, "X");
    EXPECT_EQ(texts(combo), QStringList({"A", "B", "C", "D"}));
    EXPECT_EQ(tooltips(combo), QStringList({"A", "b", "c", "d"}));
}

TEST(ElidedComboBox, ALaterModelIsNotWatchedAndALaterViewKeepsItsElideMode)
{
    ElidedComboBox combo;
    combo.setModel(new QStandardItemModel(&combo));
    combo.addItem("later");
    // The tooltip is unset, not empty: nothing reacted to the row added to the replacement model.
    EXPECT_EQ(tooltips(combo), QStringList({"(none)"}));

    auto *view = new QListView;
    const Qt::TextElideMode own = view->textElideMode();
    combo.setView(view);
    EXPECT_EQ(combo.view()->textElideMode(), own);
    // If a list view elided in the middle by default, the equality above would hold even if
    // setView had changed the mode.
    EXPECT_NE(own, Qt::ElideMiddle);
}

// A combo box whose edit-field width the test can read.
class ProbedCombo : public ElidedComboBox
{
public:
    // initStyleOption is protected in QComboBox, so the width has to be read from inside a
    // subclass.
    int edit_field_width() const
    {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        return style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this)
            .width();
    }
};

TEST(ElidedComboBox, TheClosedFieldShowsTheEntryShortenedInTheMiddleToTheEditField)
{
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::blue);
    for (const QIcon &icon : {QIcon(), QIcon(pixmap)}) {
        ProbedCombo combo;
        combo.setFont(font);
        combo.addItem(icon, LONG_ENTRY);
        combo.resize(180, 30);
        const QString shortened =
            QFontMetrics(font).elidedText(LONG_ENTRY, Qt::ElideMiddle, combo.edit_field_width());
        // Makes sure the width really forces a cut in the middle. With a field wide enough for the
        // whole path, the picture comparison would prove nothing about shortening.
        ASSERT_TRUE(shortened.startsWith("/home") && shortened.endsWith("bay.jpg"));
        ASSERT_NE(shortened, LONG_ENTRY);

        // QComboBox's own picture with the shortened text as its entry.
        QComboBox plain;
        plain.setFont(font);
        plain.addItem(icon, shortened);
        plain.resize(combo.size());
        EXPECT_EQ(combo.grab().toImage(), plain.grab().toImage()) << icon.isNull();
        EXPECT_EQ(combo.currentText(), LONG_ENTRY);
    }
}

} // namespace
