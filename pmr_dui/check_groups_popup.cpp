/*
 * Builds a popup of check boxes in two levels, sides holding groups of named entries, with a
 * summary box on each level. The check boxes themselves hold the selection: counts, summary boxes
 * and selected() are all worked out from them on demand. A click on an entry, a group box or a
 * side box reaches one of three handlers, which change the entries below, refresh the summaries
 * and then emit changed() once. Changes made by code go through set_silently, so they do not set
 * off further handlers.
 */
#include <pmr_dui/check_groups_popup.h>

#include <pmr_0/errors.h>
#include <pmr_dui/widget_identify.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QRect>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(CheckGroupsPopup);
namespace {

// The items as a mapping would hold them: each key once, at the place of its first
// occurrence, with the value of its last.
template<typename Value>
QList<std::pair<QString, Value>> as_mapping(const QList<std::pair<QString, Value>> &items)
{
    // For example, the keys A, B, A with the values 1, 2, 3 give A with 3, then B with 2.
    QList<std::pair<QString, Value>> mapping;
    QHash<QString, qsizetype> place;
    for (const auto &[key, value] : items) {
        const auto found = place.constFind(key);
        if (found == place.cend()) {
            place.insert(key, mapping.size());
            mapping.append({key, value});
        } else {
            // The stored index stays valid because the list is only ever appended to.
            mapping[*found].second = value;
        }
    }
    return mapping;
}

QSet<QString> names_of(const CheckGroupsPopup::NamesBySide &names, const QString &side)
{
    // Kept in a local so that both iterators below belong to the same list.
    const QStringList listed = names.value(side);
    return QSet<QString>(listed.cbegin(), listed.cend());
}

QString count_text(const QString &start, std::pair<int, int> count)
{
    return QStringLiteral("%1 (%2/%3)").arg(start).arg(count.first).arg(count.second);
}

} // namespace

namespace detail {

// Blocks toggled() for the change; otherwise refreshing a summary box would run its handler and
// overwrite the entries it only reports on.
void set_silently(QCheckBox *box, bool checked)
{
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

// The boxes are made without a parent: the layouts of the popup adopt them.
Group::Group(const QString &title, const QStringList &names, const QSet<QString> &enabled,
             const QSet<QString> &locked)
    : title(title)
    , all_box(new QCheckBox)
    , locked(locked)
{
    for (const QString &name : names) {
        // A name repeated within the group gets one box, at its first place; a second box would
        // distort the counts.
        const bool known = std::any_of(boxes.cbegin(), boxes.cend(),
                                       [&name](const auto &entry) { return entry.first == name; });
        if (known)
            continue;
        auto *box = new QCheckBox(name);
        // A locked name starts checked even when it is not among the enabled ones, and the user
        // cannot change it.
        box->setChecked(enabled.contains(name) || locked.contains(name));
        box->setEnabled(!locked.contains(name));
        boxes.emplace_back(name, box);
    }
}

// Gives checked and total; locked entries count in both.
std::pair<int, int> Group::count() const
{
    const auto checked = std::count_if(boxes.cbegin(), boxes.cend(),
                                       [](const auto &entry) { return entry.second->isChecked(); });
    return {int(checked), int(boxes.size())};
}

void Group::set_all(bool checked)
{
    // Locked boxes keep their state, so clearing a group of three with one locked entry leaves 1
    // of 3 checked.
    for (const auto &[name, box] : boxes)
        if (!locked.contains(name))
            set_silently(box, checked);
}

void Group::refresh()
{
    const std::pair<int, int> counted = count();
    // The box follows the entries, not the click: if every entry is locked, a click that unchecks
    // it is undone here. A group without entries counts 0 of 0 and shows as checked.
    set_silently(all_box, counted.first == counted.second);
    all_box->setText(count_text(QStringLiteral("All in ") + title, counted));
}

Side::Side(std::vector<std::unique_ptr<Group>> groups)
    : groups(std::move(groups))
    , master(new QCheckBox)
{}

QStringList Side::selected() const
{
    // Names come in group order, then entry order; one that is checked in two groups of the side
    // is listed twice.
    QStringList names;
    for (const auto &group : groups)
        for (const auto &[name, box] : group->boxes)
            if (box->isChecked())
                names.append(name);
    return names;
}

void Side::refresh()
{
    std::pair<int, int> counted{0, 0};
    for (const auto &group : groups) {
        const std::pair<int, int> one = group->count();
        counted.first += one.first;
        counted.second += one.second;
    }
    // Unlike a group's box, the master stays unchecked when the side has no entries at all.
    set_silently(master, counted.second > 0 && counted.first == counted.second);
    master->setText(count_text(QString::fromUtf8(ALL_TEXT), counted));
}

} // namespace detail

CheckGroupsPopup::CheckGroupsPopup(const Sides &sides, const NamesBySide &enabled,
                                   const NamesBySide &locked, QWidget *parent)
    : QFrame(parent, Qt::Popup)
{
    setFrameShape(QFrame::StyledPanel);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    for (const auto &[title, groups] : as_mapping(sides)) {
        std::unique_ptr<detail::Side> side =
            _build_side(groups, names_of(enabled, title), names_of(locked, title));
        // Must come before the move below, which leaves the local pointer empty.
        row->addWidget(_side_widget(title, *side), 1);
        _sides.emplace_back(title, std::move(side));
    }
}

CheckGroupsPopup::~CheckGroupsPopup() = default;

std::unique_ptr<detail::Side> CheckGroupsPopup::_build_side(const Groups &grouped,
                                                            const QSet<QString> &enabled,
                                                            const QSet<QString> &locked)
{
    std::vector<std::unique_ptr<detail::Group>> groups;
    for (const auto &[title, names] : as_mapping(grouped))
        groups.push_back(std::make_unique<detail::Group>(title, names, enabled, locked));
    auto side = std::make_unique<detail::Side>(std::move(groups));

    // The records live as long as the popup, and so do the boxes the connections start from.
    detail::Side *s = side.get();
    // The lambdas keep raw pointers to the side and its groups. These hold because each record is
    // a heap object of its own: moving its unique_ptr into a vector, or growing that vector, does
    // not move the record.
    for (const auto &owned : s->groups) {
        detail::Group *group = owned.get();
        group->refresh();
        connect(group->all_box, &QCheckBox::toggled, this,
                [this, s, group](bool checked) { _set_group(*s, *group, checked); });
        for (const auto &entry : group->boxes)
            connect(entry.second, &QCheckBox::toggled, this,
                    [this, s, group] { _on_entry_toggled(*s, *group); });
    }
    s->refresh();
    connect(s->master, &QCheckBox::toggled, this,
            [this, s](bool checked) { _set_side(*s, checked); });
    return side;
}

QWidget *CheckGroupsPopup::_side_widget(const QString &title, const detail::Side &side)
{
    auto *content = new QWidget;
    auto *grid = new QGridLayout(content);
    // Fills the grid row by row: with 2 groups per row, index 3 lands in row 1, column 1.
    for (std::size_t i = 0; i < side.groups.size(); ++i)
        grid->addWidget(_group_widget(*side.groups[i]), int(i) / GROUPS_PER_ROW,
                        int(i) % GROUPS_PER_ROW);
    // Soaks up the spare height, so the group boxes keep their natural heights at the top.
    grid->setRowStretch(grid->rowCount(), 1);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    // The scroll area takes ownership of the content widget, as the layouts do for the boxes added
    // to them.
    scroll->setWidget(content);

    auto *box = new QGroupBox(title);
    auto *column = new QVBoxLayout(box);
    column->addWidget(side.master, 0);
    column->addWidget(scroll, 1);
    return box;
}

QWidget *CheckGroupsPopup::_group_widget(const detail::Group &group)
{
    auto *box = new QGroupBox(group.title);
    auto *column = new QVBoxLayout(box);
    column->addWidget(group.all_box);
    for (const auto &entry : group.boxes)
        column->addWidget(entry.second);
    column->addStretch(1);
    return box;
}

void CheckGroupsPopup::_on_entry_toggled(detail::Side &side, detail::Group &group)
{
    // Both levels are recounted because one entry can complete or break the group's total and the
    // side's.
    group.refresh();
    side.refresh();
    Q_EMIT changed();
}

void CheckGroupsPopup::_set_group(detail::Side &side, detail::Group &group, bool checked)
{
    // The entries change silently, so however many flip, listeners hear a single changed(). The
    // refresh then corrects the clicked box where locked entries prevent the requested state.
    group.set_all(checked);
    group.refresh();
    side.refresh();
    Q_EMIT changed();
}

void CheckGroupsPopup::_set_side(detail::Side &side, bool checked)
{
    // Each group is refreshed as well, since the silent changes do not reach the group boxes
    // through signals.
    for (const auto &group : side.groups) {
        group->set_all(checked);
        group->refresh();
    }
    side.refresh();
    Q_EMIT changed();
}

QStringList CheckGroupsPopup::selected(const QString &side) const
{
    const auto found = std::find_if(_sides.cbegin(), _sides.cend(),
                                    [&side](const auto &entry) { return entry.first == side; });
    // An unknown title raises an error rather than passing for a side with nothing checked.
    if (found == _sides.cend())
        throw pmr_0::KeyError("'" + side.toStdString() + "'");
    return found->second->selected();
}

void CheckGroupsPopup::fit_to_screen(const QRect &screen_area)
{
    resize(int(screen_area.width() * POPUP_WIDTH_FRACTION),
           int(screen_area.height() * POPUP_HEIGHT_FRACTION));
    // Needs the new size, so it follows the resize. rect() starts at 0,0, so its centre is the
    // offset from the popup's corner to its middle: a 960 x 540 popup on a 1920 x 1080 area at the
    // origin moves to 959 - 479 = 480 and 539 - 269 = 270.
    move(screen_area.center() - rect().center());
}

} // namespace pmr_dui
