/*
 * Builds a filterable tree drop-down for a combo box. showPopup() constructs a popup that reads
 * the combo box's tags, items and placements once and copies them into tree items, so later
 * changes to the combo box do not reach a popup that is already open. Typing or switching the tag
 * button runs the filter over the whole tree again, which hides items and never removes them. A
 * click travels back as text: the popup emits chosen(), and the combo box looks that text up among
 * its own items, makes it current and emits activated().
 */
#include <pmr_dui/tree_combo.h>
#include <pmr_dui/tree_combo_p.h>

#include <pmr_dui/widget_identify.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/log_category.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QScreen>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(TreeComboBox);
PMR_DUI_WIDGET_SOURCE(detail::TreePopup);

namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.tree_combo")

constexpr char SEARCH_PLACEHOLDER[] = "Search (RegExp)";
constexpr int POPUP_SPACING_PX = 2;

// Gives `_placement` a callable target from construction on; calling an empty std::function would
// throw at the first opening.
TreePlacement top_level_placement(const QString &)
{
    return {};
}

} // namespace

namespace detail {

QRect tree_popup_geometry(const QRect &available, int combo_width)
{
    const int width = std::max(combo_width, POPUP_MIN_WIDTH_PX);
    const int height = int(available.height() * POPUP_HEIGHT_FRACTION);
    const QRect own(0, 0, width, height);
    // An area of 1920 x 1040 at (0, 0) and a combo box 200 wide give a popup of 420 x 832. The
    // centres (959, 519) and (209, 415) differ by (750, 104), which becomes the top left corner.
    // The area's own offset is part of its centre, so a second screen works the same way.
    return own.translated(available.center() - own.center());
}

TreePopup::TreePopup(TreeComboBox *combo)
    : QFrame(combo, Qt::Popup)
{
    // Each opening gets a new popup; a closed one is never shown again.
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(POPUP_SPACING_PX, POPUP_SPACING_PX, POPUP_SPACING_PX,
                               POPUP_SPACING_PX);
    layout->setSpacing(POPUP_SPACING_PX);

    _le_search = new QLineEdit(this);
    _le_search->setPlaceholderText(QString::fromLatin1(SEARCH_PLACEHOLDER));
    _le_search->setClearButtonEnabled(true);
    layout->addWidget(_le_search);

    _tag_row = new QHBoxLayout();
    _tag_row->setSpacing(POPUP_SPACING_PX);
    layout->addLayout(_tag_row);
    _tags = new QButtonGroup(this);
    _tags->setExclusive(true);
    const QString all = QString::fromLatin1(TAG_ALL);
    for (const QString &tag : QStringList{all} + combo->tags()) {
        auto *button = new QToolButton(this);
        button->setText(tag);
        button->setCheckable(true);
        button->setChecked(tag == all);
        _tags->addButton(button);
        _tag_row->addWidget(button);
    }
    _tag_row->addStretch(1);

    _tree = new QTreeWidget(this);
    _tree->setHeaderHidden(true);
    layout->addWidget(_tree, 1);
    _fill(combo);

    // Connected only after the widgets are set up and filled, so the setup itself starts no
    // filtering.
    connect(_le_search, &QLineEdit::textChanged, this, &TreePopup::_filter);
    // Switching tags toggles two buttons, so the filter runs twice; each run reads the group and
    // the search text afresh, and the last one settles the view.
    connect(_tags, &QButtonGroup::buttonToggled, this, [this] { _filter(); });
    connect(_tree, &QTreeWidget::itemClicked, this, &TreePopup::_on_item_clicked);

    const QScreen *screen = combo->screen();
    if (screen) {
        const QRect geometry = tree_popup_geometry(screen->availableGeometry(), combo->width());
        resize(geometry.size());
        move(geometry.topLeft());
    }
}

void TreePopup::_fill(const TreeComboBox *combo)
{
    // The items are linked up before they join the tree, which then takes them in one step.
    // Until then the top-level items are held here, each owning those below it, so that an
    // error of the host's placement function frees them.
    std::map<QStringList, QTreeWidgetItem *> groups;
    // Holds only items without a parent; addChild() hands the others to their parent, so each item
    // has exactly one owner at any time.
    std::vector<std::unique_ptr<QTreeWidgetItem>> top_level;
    QTreeWidgetItem *current = nullptr;
    const QString current_text = combo->currentText();
    const auto append = [&top_level](QTreeWidgetItem *parent, const QString &text) {
        auto item = std::make_unique<QTreeWidgetItem>(QStringList{text});
        QTreeWidgetItem *added = item.get();
        if (parent)
            parent->addChild(item.release());
        else
            top_level.push_back(std::move(item));
        return added;
    };
    for (int i = 0; i < combo->count(); ++i) {
        const QString name = combo->itemText(i);
        const TreePlacement placement = combo->placement(name);
        QTreeWidgetItem *parent = nullptr;
        // Each prefix of the path is a key: {"A", "B"} looks up {"A"}, then {"A", "B"}, so a "B"
        // under "A" and a "B" under "C" stay separate groups. An empty path skips the loop and
        // leaves the entry at the top level.
        for (qsizetype depth = 1; depth <= placement.path.size(); ++depth) {
            const QStringList key = placement.path.first(depth);
            // A new key starts as a null pointer, and assigning through the reference stores the
            // created group in the map for later entries.
            QTreeWidgetItem *&group = groups[key];
            if (!group) {
                group = append(parent, key.last());
                group->setFlags(Qt::ItemIsEnabled);
            }
            parent = group;
        }
        QTreeWidgetItem *entry = append(parent, name);
        entry->setData(0, NAME_ROLE, name);
        // An invalid QVariant means no tag, which the filter tells apart from a tag that is an
        // empty string.
        entry->setData(1, NAME_ROLE, placement.tag ? QVariant(*placement.tag) : QVariant());
        const QVariant tooltip = combo->itemData(i, Qt::ToolTipRole);
        if (tooltip.typeId() == QMetaType::QString && !tooltip.toString().isEmpty())
            entry->setToolTip(0, tooltip.toString());
        // When several entries have the current text, the last of them becomes the tree's current
        // item.
        if (name == current_text)
            current = entry;
    }
    QList<QTreeWidgetItem *> items;
    // With the space reserved, append() need not allocate between releasing an item and storing
    // it, so no item loses its owner.
    items.reserve(static_cast<qsizetype>(top_level.size()));
    for (std::unique_ptr<QTreeWidgetItem> &item : top_level)
        items.append(item.release());
    _tree->addTopLevelItems(items);
    // Making an item current and expanding the tree work only on items already in it, so both
    // follow addTopLevelItems().
    if (current)
        _tree->setCurrentItem(current);
    _tree->expandAll();
}

QRegularExpression TreePopup::_search_pattern() const
{
    const QString text = _le_search->text().trimmed();
    QRegularExpression pattern(text, QRegularExpression::CaseInsensitiveOption);
    // Text that is no valid expression, such as "a(" while still being typed, is searched for
    // literally. Empty text is a valid pattern that matches every name.
    if (!pattern.isValid())
        pattern = QRegularExpression(QRegularExpression::escape(text),
                                     QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

void TreePopup::_filter()
{
    const QRegularExpression needle = _search_pattern();
    const QAbstractButton *on = _tags->checkedButton();
    const QString tag = on ? on->text() : QString::fromLatin1(TAG_ALL);
    for (int i = 0; i < _tree->topLevelItemCount(); ++i)
        _filter_node(_tree->topLevelItem(i), needle, tag);
}

bool TreePopup::_filter_node(QTreeWidgetItem *node, const QRegularExpression &needle,
                             const QString &tag)
{
    bool shown = false;
    // A node without children is an entry: _fill() creates a group only on the way to adding an
    // entry below it.
    if (node->childCount() == 0) {
        const QVariant own_tag = node->data(1, NAME_ROLE);
        shown = needle.match(node->text(0)).hasMatch() &&
                (tag == QLatin1String(TAG_ALL) || (own_tag.isValid() && own_tag.toString() == tag));
    } else {
        // The recursive call stands left of `||` so that every child is visited; the other way
        // round, the first shown child would leave its later siblings with their previous hidden
        // state.
        for (int i = 0; i < node->childCount(); ++i)
            shown = _filter_node(node->child(i), needle, tag) || shown;
    }
    node->setHidden(!shown);
    return shown;
}

void TreePopup::_on_item_clicked(QTreeWidgetItem *item, int)
{
    const QVariant name = item->data(0, NAME_ROLE);
    // A group carries no name: clicking it chooses nothing and keeps the popup open.
    if (!name.isValid())
        return;
    // Slots connected to chosen() run host code through activated(), which may delete the combo
    // box and this popup with it; close() is called only if the popup still exists.
    const QPointer<TreePopup> self(this);
    Q_EMIT chosen(name.toString());
    if (self)
        close();
}

} // namespace detail

TreeComboBox::TreeComboBox(QWidget *parent)
    : QComboBox(parent)
    , _placement(&top_level_placement)
{}

void TreeComboBox::set_placement(Placement placement)
{
    _placement = std::move(placement);
}

TreePlacement TreeComboBox::placement(const QString &name) const
{
    return _placement(name);
}

void TreeComboBox::set_tags(const QStringList &tags)
{
    _tags = tags;
}

void TreeComboBox::showPopup()
{
    detail::TreePopup *popup = nullptr;
    // Called from Qt's event handlers: the host's placement function may fail, the event
    // handling must not.
    if (!pmr_0::guarded(
            pmr_0::GuardReport::warning(LOGGER, QStringLiteral("cannot open the popup")),
            [&] { popup = new detail::TreePopup(this); }))
        return;
    // Reached only when the constructor finished; after a failed opening `_popup` keeps its
    // earlier value.
    _popup = popup;
    connect(popup, &detail::TreePopup::chosen, this, &TreeComboBox::_choose);
    popup->show();
    popup->le_search()->setFocus();
}

void TreeComboBox::hidePopup()
{
    if (_popup)
        _popup->close();
    _popup = nullptr;
}

void TreeComboBox::_choose(const QString &name)
{
    // findText() gives the first exact match, so entries with equal text all lead to the first
    // one. It is negative when the entry was removed while the popup was open.
    const int index = findText(name);
    if (index < 0)
        return;
    setCurrentIndex(index);
    Q_EMIT activated(index);
}

} // namespace pmr_dui
