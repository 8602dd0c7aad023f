// The look tree, its thumbnails, choosing a look, the strength and the renders, driven through
// the window's widgets with the fixture catalog, real photo files and the real tasks.

#include <pmr_app_tintara/main_window.h>

#include <pmr_app_tintara/preview_widget.h>

#include <pmr_0/errors.h>

#include "window_fixtures.h"

#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QStatusBar>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace pmr_app_tintara;
using namespace pmr_app_tintara::test;

const QColor RED(255, 0, 0);
const QColor BLUE(0, 0, 255);

class LookTree : public ::testing::Test
{
protected:
    LookTree()
        : window(catalog.packs)
    {}

    QTreeWidgetItem *item(const QString &key) { return window.look_items.at(key); }

    // Opens one solid photo and waits until it is shown with its thumbnails and render.
    void open_shown(const std::string &name, QColor colour)
    {
        window.add_photos({write_photo(photos / name, colour)});
        settle(window);
    }

    void click(QTreeWidgetItem *target)
    {
        QTest::mouseClick(window.look_tree->viewport(), Qt::LeftButton, {},
                          window.look_tree->visualItemRect(target).center());
    }

    QColor after_colour() { return centre_colour(window.preview->after.value_or(QImage())); }

    std::shared_ptr<Look> fixture_look(const QString &key)
    {
        for (const Pack &pack : catalog.packs)
            for (const auto &look : pack.looks)
                if (QString::fromStdString(look->key()) == key)
                    return look;
        return nullptr;
    }

    FixtureCatalog catalog;
    pmr_testing::TempDir photos;
    MainWindow window;
};

TEST_F(LookTree, StructureTextsAndKeys)
{
    QTreeWidget *tree = window.look_tree;
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    QTreeWidgetItem *original = tree->topLevelItem(0);
    EXPECT_EQ(original->text(0), QStringLiteral("Original"));
    EXPECT_TRUE(original->data(0, KEY_ROLE).isValid());
    EXPECT_EQ(original->data(0, KEY_ROLE).toString(), ORIGINAL_KEY);
    EXPECT_TRUE(original->flags() & Qt::ItemIsSelectable);
    EXPECT_EQ(original->childCount(), 0);

    const struct
    {
        QString title;
        QStringList looks;
        QStringList keys;
    } packs[] = {
        {"Pack One", {"Deep Invert", "Broken"}, {FixtureCatalog::INVERT, FixtureCatalog::BROKEN}},
        {"Pack Two", {"Swap"}, {FixtureCatalog::SWAP}},
    };
    for (int p = 0; p < 2; ++p) {
        QTreeWidgetItem *header = tree->topLevelItem(p + 1);
        EXPECT_EQ(header->text(0), packs[p].title);
        EXPECT_EQ(header->flags(), Qt::ItemIsEnabled);
        EXPECT_FALSE(header->data(0, KEY_ROLE).isValid());
        EXPECT_TRUE(header->isExpanded());
        ASSERT_EQ(header->childCount(), packs[p].looks.size());
        for (int i = 0; i < header->childCount(); ++i) {
            QTreeWidgetItem *child = header->child(i);
            EXPECT_EQ(child->text(0), packs[p].looks[i]);
            EXPECT_EQ(child->data(0, KEY_ROLE).toString(), packs[p].keys[i]);
            EXPECT_TRUE(child->flags() & Qt::ItemIsSelectable);
            EXPECT_EQ(window.look_items.at(packs[p].keys[i]), child);
        }
    }
    EXPECT_EQ(window.look_items.size(), 4u);
    EXPECT_EQ(window.look_items.at(ORIGINAL_KEY), original);
    EXPECT_TRUE(tree->selectedItems().isEmpty());
}

TEST_F(LookTree, ThumbnailsArrivePerLookAndOnlyTheNewestRunCounts)
{
    open_shown("red.png", RED);
    EXPECT_EQ(window.thumb_token, 1);
    ASSERT_EQ(window.thumbs.size(), 2u) << "the broken look gets none";
    EXPECT_EQ(window.thumbs.at(FixtureCatalog::INVERT).size(), QSize(96, 48));
    EXPECT_TRUE(near(centre_colour(window.thumbs.at(FixtureCatalog::INVERT)), inverted(RED)));
    EXPECT_TRUE(near(centre_colour(window.thumbs.at(FixtureCatalog::SWAP)), swapped(RED)));
    EXPECT_FALSE(item(FixtureCatalog::INVERT)->icon(0).isNull());
    EXPECT_FALSE(item(FixtureCatalog::SWAP)->icon(0).isNull());
    EXPECT_TRUE(item(FixtureCatalog::BROKEN)->icon(0).isNull());
    EXPECT_TRUE(item(ORIGINAL_KEY)->icon(0).isNull());
    EXPECT_TRUE(window.look_tree->topLevelItem(1)->icon(0).isNull());

    // Switching back and forth between two loaded photos: the first switch's run is stale and
    // only the last photo's thumbnails end up as icons.
    open_shown("blue.png", BLUE); // opened while red is current: red stays
    EXPECT_EQ(window.thumb_token, 1);
    window.photo_list->setCurrentRow(1);
    window.photo_list->setCurrentRow(0);
    EXPECT_EQ(window.thumb_token, 3);
    settle(window);
    EXPECT_TRUE(near(centre_colour(window.thumbs.at(FixtureCatalog::INVERT)), inverted(RED)));
    EXPECT_TRUE(near(centre_colour(window.thumbs.at(FixtureCatalog::SWAP)), swapped(RED)));

    // A thumbnail of an older run, or for a key without an item, is dropped.
    QImage green(8, 8, QImage::Format_RGB888);
    green.fill(Qt::green);
    Q_EMIT window.hub->look_thumb(window.thumb_token - 1, FixtureCatalog::INVERT, green);
    Q_EMIT window.hub->look_thumb(window.thumb_token, QStringLiteral("one/none.cube"), green);
    EXPECT_TRUE(near(centre_colour(window.thumbs.at(FixtureCatalog::INVERT)), inverted(RED)));
    EXPECT_EQ(window.thumbs.count(QStringLiteral("one/none.cube")), 0u);
}

TEST_F(LookTree, APhotoStillLoadingClearsTheIconsButKeepsTheRunInFlight)
{
    open_shown("red.png", RED);
    // Never loads: the file does not exist.
    window.add_photos({photos / "missing.png"});
    window.photo_list->setCurrentRow(1);
    EXPECT_TRUE(window.thumbs.empty());
    EXPECT_TRUE(item(FixtureCatalog::INVERT)->icon(0).isNull());
    EXPECT_EQ(window.thumb_token, 1);

    // A late thumbnail of the previous photo's run still counts.
    QImage late(8, 8, QImage::Format_RGB888);
    late.fill(Qt::green);
    Q_EMIT window.hub->look_thumb(1, FixtureCatalog::SWAP, late);
    EXPECT_EQ(window.thumbs.at(FixtureCatalog::SWAP), late);
    EXPECT_FALSE(item(FixtureCatalog::SWAP)->icon(0).isNull());
}

// How many pixels of `area` in a drawing of `widget` are within 2 of `colour` in every channel.
int pixels_near(QWidget *widget, const QRect &area, QColor colour)
{
    const QImage shot = widget->grab(area).toImage();
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            count += near(shot.pixelColor(x, y), colour, 2);
    return count;
}

TEST_F(LookTree, SelectedThumbnailsShowTheirOwnPixels)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    open_shown("red.png", RED);
    click(item(FixtureCatalog::INVERT));
    settle(window);
    ASSERT_TRUE(item(FixtureCatalog::INVERT)->isSelected());
    ASSERT_TRUE(window.photo_list->item(0)->isSelected());

    // A 96 × 48 thumbnail drawn as 72 × 36, a 64 × 32 photo icon: all of it in its own colour.
    QTreeWidget *tree = window.look_tree;
    EXPECT_GE(pixels_near(tree->viewport(), tree->visualItemRect(item(FixtureCatalog::INVERT)),
                          inverted(RED)),
              72 * 36 - 2 * (72 + 36));
    QListWidget *list = window.photo_list;
    EXPECT_GE(pixels_near(list->viewport(), list->visualItemRect(list->item(0)), RED),
              64 * 32 - 2 * (64 + 32));
}

// A click aimed from memory finds its look again: every look's row keeps its height and place,
// with or without a thumbnail, for a landscape photo as for a portrait.
TEST_F(LookTree, LookRowsKeepOneHeightWhateverTheirThumbnails)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString keys[] = {FixtureCatalog::INVERT, FixtureCatalog::BROKEN, FixtureCatalog::SWAP};
    auto rows = [&] {
        std::vector<QRect> rects;
        for (const QString &key : keys)
            rects.push_back(window.look_tree->visualItemRect(item(key)));
        return rects;
    };
    const std::vector<QRect> empty = rows(); // no photo yet: no thumbnails
    for (const QRect &rect : empty)
        EXPECT_GE(rect.height(), LOOK_ICON_SIDE);

    const struct
    {
        const char *name;
        int width, height;
        bool thumbnails;
    } photos_[] = {{"landscape.png", 200, 100, true},
                   {"portrait.png", 100, 200, true},
                   {"broken.png", 0, 0, false}};
    for (const auto &p : photos_) {
        SCOPED_TRACE(p.name);
        const std::filesystem::path path =
            p.thumbnails ? write_photo(photos / p.name, RED, p.width, p.height)
                         : photos.write(p.name, "this is no PNG");
        window.add_photos({path});
        window.photo_list->setCurrentRow(window.photo_list->count() - 1);
        settle(window);
        ASSERT_EQ(window.thumbs.size(), p.thumbnails ? 2u : 0u);
        EXPECT_EQ(rows(), empty);
    }
    // The thumbnail fills its box as far as its shape allows: the portrait's 48 × 96 as 36 × 72.
    window.photo_list->setCurrentRow(1);
    settle(window);
    QTreeWidget *tree = window.look_tree;
    EXPECT_GE(pixels_near(tree->viewport(), tree->visualItemRect(item(FixtureCatalog::SWAP)),
                          swapped(RED)),
              36 * 72 - 2 * (36 + 72));
}

TEST_F(LookTree, AMouseClickChoosesAndAPackHeaderDoesNot)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    open_shown("red.png", RED);
    EXPECT_EQ(window.render_token, 1);
    EXPECT_TRUE(near(after_colour(), RED));

    click(item(FixtureCatalog::INVERT));
    EXPECT_EQ(window.look, fixture_look(FixtureCatalog::INVERT));
    EXPECT_EQ(window.look_tree->currentItem(), item(FixtureCatalog::INVERT));
    EXPECT_EQ(window.render_token, 2);
    settle(window);
    EXPECT_TRUE(near(after_colour(), inverted(RED)));
    EXPECT_TRUE(near(centre_colour(*window.preview->before), RED));

    // A pack header chooses nothing and takes neither the current item nor the highlight.
    click(window.look_tree->topLevelItem(2));
    EXPECT_EQ(window.look, fixture_look(FixtureCatalog::INVERT));
    EXPECT_EQ(window.look_tree->currentItem(), item(FixtureCatalog::INVERT));
    EXPECT_TRUE(item(FixtureCatalog::INVERT)->isSelected());
    EXPECT_EQ(window.render_token, 2);
    // Its arrow, left of its text, still folds the pack.
    QTreeWidgetItem *pack = window.look_tree->topLevelItem(2);
    const QRect text = window.look_tree->visualItemRect(pack);
    QTest::mouseClick(window.look_tree->viewport(), Qt::LeftButton, {},
                      {text.left() - window.look_tree->indentation() / 2, text.center().y()});
    EXPECT_FALSE(pack->isExpanded());
    pack->setExpanded(true);

    // The current look again: one new render.
    click(item(FixtureCatalog::INVERT));
    EXPECT_EQ(window.render_token, 3);

    click(item(ORIGINAL_KEY));
    EXPECT_EQ(window.look, nullptr);
    EXPECT_EQ(window.render_token, 4);
    settle(window);
    EXPECT_TRUE(near(after_colour(), RED));
}

// Tree: Original, [Pack One] Deep Invert, Broken, [Pack Two] Swap.
TEST_F(LookTree, TheKeyboardChoosesTheLookItHighlightsAndStepsOverPackHeaders)
{
    open_shown("red.png", RED);
    window.select_look(ORIGINAL_KEY);
    const struct
    {
        int key;
        QString look;
    } moves[] = {
        {Qt::Key_Down, FixtureCatalog::INVERT}, {Qt::Key_Down, FixtureCatalog::BROKEN},
        {Qt::Key_Down, FixtureCatalog::SWAP},   {Qt::Key_Up, FixtureCatalog::BROKEN},
        {Qt::Key_Up, FixtureCatalog::INVERT},   {Qt::Key_Up, ORIGINAL_KEY},
        {Qt::Key_End, FixtureCatalog::SWAP},    {Qt::Key_Home, ORIGINAL_KEY},
        {Qt::Key_P, FixtureCatalog::INVERT}, // typed: the pack's name, so its first look
    };
    for (const auto &move : moves) {
        SCOPED_TRACE(move.look.toStdString());
        const int token = window.render_token;
        QTest::keyClick(window.look_tree, Qt::Key(move.key));
        EXPECT_EQ(window.look_tree->currentItem(), item(move.look));
        EXPECT_TRUE(item(move.look)->isSelected());
        EXPECT_EQ(window.look, fixture_look(move.look));
        EXPECT_EQ(window.render_token, token + 1);
    }
    // Left from a look would go to its pack: it stays where it is.
    QTest::keyClick(window.look_tree, Qt::Key_Left);
    EXPECT_EQ(window.look_tree->currentItem(), item(FixtureCatalog::INVERT));

    QTest::keyClick(window.look_tree, Qt::Key_End);
    settle(window);
    EXPECT_EQ(window.look, fixture_look(FixtureCatalog::SWAP));
    EXPECT_TRUE(near(after_colour(), swapped(RED)));

    // A folded pack is stepped over as a whole, together with the next header.
    window.look_tree->topLevelItem(1)->setExpanded(false);
    QTest::keyClick(window.look_tree, Qt::Key_Home);
    QTest::keyClick(window.look_tree, Qt::Key_Down);
    EXPECT_EQ(window.look, fixture_look(FixtureCatalog::SWAP));
    EXPECT_EQ(window.look_tree->currentItem(), item(FixtureCatalog::SWAP));
}

TEST_F(LookTree, TheStrengthRendersEachValue)
{
    // Before any photo: only the label changes; a chosen look waits for the photo.
    window.strength->setValue(50);
    EXPECT_EQ(window.strength_label->text(), QStringLiteral("50 %"));
    window.select_look(FixtureCatalog::INVERT);
    EXPECT_EQ(window.look_tree->currentItem(), item(FixtureCatalog::INVERT));
    EXPECT_EQ(window.render_token, 0);

    open_shown("red.png", RED);
    EXPECT_EQ(window.render_token, 1);
    // Red (255, 0, 0) half-way to cyan (0, 255, 255).
    EXPECT_TRUE(near(after_colour(), QColor(128, 128, 128)));

    const struct
    {
        int value;
        QColor expected;
    } cases[] = {{0, RED}, {75, QColor(64, 191, 191)}, {100, inverted(RED)}};
    for (const auto &c : cases) {
        const int token = window.render_token;
        window.strength->setValue(c.value);
        EXPECT_EQ(window.strength_label->text(), QStringLiteral("%1 %").arg(c.value));
        EXPECT_EQ(window.render_token, token + 1);
        settle(window);
        EXPECT_TRUE(near(after_colour(), c.expected)) << c.value;
    }
}

// A render does not wait for a folder's loads: neither for those queued nor for those running.
TEST_F(LookTree, RendersDoNotWaitForLoads)
{
    open_shown("red.png", RED);
    // The three pool threads held, a dozen loads queued, then a render.
    std::atomic<bool> open = false;
    std::atomic<bool> ended[3] = {false, false, false};
    for (std::atomic<bool> &end : ended)
        window.pool->start(new Gate(open, end));
    std::vector<std::filesystem::path> more;
    for (int i = 0; i < 12; ++i)
        more.push_back(write_photo(photos / ("p" + std::to_string(i) + ".png"), BLUE));
    window.add_photos(more);
    std::vector<std::string> order;
    QObject receiver;
    QObject::connect(window.hub.get(), &Hub::photo_loaded, &receiver,
                     [&] { order.push_back("loaded"); });
    QObject::connect(window.hub.get(), &Hub::rendered, &receiver,
                     [&] { order.push_back("rendered"); });
    window.strength->setValue(30);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !order.empty(); }, WAIT_MS));
    open = true;
    settle(window);

    ASSERT_EQ(order.size(), 13u);
    EXPECT_EQ(order.front(), "rendered");
    EXPECT_EQ(window.pool->maxThreadCount(), 3);
}

TEST_F(LookTree, OnlyTheNewestRenderReachesThePreview)
{
    open_shown("red.png", RED);
    window.select_look(FixtureCatalog::INVERT);
    // One render per value, in flight together; the last one wins whatever order they end in.
    for (int value = 95; value >= 0; value -= 5)
        window.strength->setValue(value);
    EXPECT_EQ(window.render_token, 2 + 20);
    settle(window);
    EXPECT_TRUE(near(after_colour(), RED));

    QImage green(8, 8, QImage::Format_RGB888);
    green.fill(Qt::green);
    Q_EMIT window.hub->rendered(window.render_token - 1, green);
    Q_EMIT window.hub->rendered(window.render_token + 1, green);
    EXPECT_TRUE(near(after_colour(), RED));
    Q_EMIT window.hub->rendered(window.render_token, green);
    EXPECT_EQ(*window.preview->after, green);
}

// The rendering of the look before would pass for the broken look's: the photo shows as it is.
TEST_F(LookTree, AMalformedLookReportsInTheStatusBarAndShowsThePhotoWithoutALook)
{
    window.resize(800, 600);
    open_shown("red.png", RED);
    window.select_look(FixtureCatalog::INVERT);
    settle(window);
    ASSERT_TRUE(near(after_colour(), inverted(RED)));

    window.select_look(FixtureCatalog::BROKEN);
    settle(window);
    const std::optional<std::string> error = check_look(*fixture_look(FixtureCatalog::BROKEN));
    ASSERT_TRUE(error.has_value());
    const QString message =
        QStringLiteral("Cannot apply look: broken.cube: ") + QString::fromStdString(*error);
    EXPECT_EQ(window.statusBar()->currentMessage(), message);
    EXPECT_EQ(window.look, fixture_look(FixtureCatalog::BROKEN));
    EXPECT_FALSE(window.preview->after.has_value());
    EXPECT_TRUE(near(centre_colour(window.preview->grab().toImage()), RED)) << "After mode";

    // So does the next photo, while the broken look stays chosen.
    open_shown("blue.png", BLUE);
    window.photo_list->setCurrentRow(1);
    settle(window);
    EXPECT_FALSE(window.preview->after.has_value());
    EXPECT_TRUE(near(centre_colour(window.preview->grab().toImage()), BLUE));

    // A failure that a newer request has overtaken changes nothing.
    window.select_look(FixtureCatalog::SWAP);
    window.select_look(FixtureCatalog::BROKEN);
    window.select_look(FixtureCatalog::SWAP);
    settle(window);
    EXPECT_TRUE(near(after_colour(), swapped(BLUE)));
}

TEST_F(LookTree, SelectLookRefusesAKeyWithoutAnItem)
{
    EXPECT_THROW(window.select_look(QStringLiteral("one/none.cube")), pmr_0::KeyError);
    EXPECT_EQ(window.look, nullptr);
    EXPECT_EQ(window.look_tree->currentItem(), nullptr);
}

} // namespace
