#pragma once

// A drop-down panel of check boxes in named groups, laid out side by side in one column per
// side, with a master check box per group and per side. GUI thread only.

#include <QFrame>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

class QCheckBox;
class QRect;

namespace pmr_dui {

// Start of every side master's text.
inline constexpr char ALL_TEXT[] = "+++ ALL +++";
// Group boxes per grid row within a side.
inline constexpr int GROUPS_PER_ROW = 3;
// Shares of the screen area's width and height that fit_to_screen gives the popup.
inline constexpr double POPUP_WIDTH_FRACTION = 0.8;
inline constexpr double POPUP_HEIGHT_FRACTION = 0.8;

namespace detail {

// Sets `box` to `checked` with its signals blocked, so that the change emits no toggled.
void set_silently(QCheckBox *box, bool checked);

// One group of a side. The check boxes are the popup's widgets; the record only points at them.
struct Group
{
    // The entry boxes start checked when their name is in `enabled` or `locked` and are
    // disabled when it is in `locked`; a name given twice gets one box, at its first place.
    Group(const QString &title, const QStringList &names, const QSet<QString> &enabled,
          const QSet<QString> &locked);

    // (checked, total) over the entry boxes, locked ones included.
    std::pair<int, int> count() const;
    // Sets every entry box that is not locked, silently.
    void set_all(bool checked);
    // Brings the master's state and text ("All in <title> (<checked>/<total>)") up to date.
    void refresh();

    const QString title;
    QCheckBox *const all_box;
    std::vector<std::pair<QString, QCheckBox *>> boxes; // in order of first appearance
    const QSet<QString> locked;
};

// One side: its groups in order and its master.
struct Side
{
    explicit Side(std::vector<std::unique_ptr<Group>> groups);

    // The names of the checked entry boxes, group by group, in entry order.
    QStringList selected() const;
    // Brings the master's state and text ("+++ ALL +++ (<checked>/<total>)") up to date.
    void refresh();

    const std::vector<std::unique_ptr<Group>> groups;
    QCheckBox *const master;
};

} // namespace detail

// A popup window (Qt::Popup: Qt closes it on a click outside or on Esc) showing one column per
// side. Each column holds the side master and, in a scroll area, the side's groups, GROUPS_PER_ROW
// to a grid row; each group holds its master and its entries. Locked entries stay checked.
// Every user action on a check box ends with exactly one changed(); the host then reads
// selected(). The structure is fixed at construction; the popup never shows itself and keeps its
// states when closed.
class CheckGroupsPopup : public QFrame
{
    Q_OBJECT

public:
    // One side's groups: (group title, entry names), in order.
    using Groups = QList<std::pair<QString, QStringList>>;
    // The sides: (side title, groups), in order, left to right.
    using Sides = QList<std::pair<QString, Groups>>;
    // Entry names per side title (for the entries that start checked, and the locked ones).
    using NamesBySide = QMap<QString, QStringList>;

    // A title given twice (a side, or a group within a side) keeps the place of its first
    // occurrence and takes the entries of its last. Names in `enabled` or `locked` apply to every
    // group of their side; names that match no entry are ignored. Emits nothing.
    CheckGroupsPopup(const Sides &sides, const NamesBySide &enabled, const NamesBySide &locked,
                     QWidget *parent = nullptr);
    ~CheckGroupsPopup() override;

    // The checked entries of the side titled `side`, group by group in order, locked ones
    // included; a name with checked boxes in two groups is listed for each. A title that was not
    // among the sides throws pmr_0::KeyError.
    QStringList selected(const QString &side) const;

    // Resizes the popup to POPUP_WIDTH_FRACTION × POPUP_HEIGHT_FRACTION of `screen_area`
    // (truncated to whole pixels) and centres it there.
    void fit_to_screen(const QRect &screen_area);

Q_SIGNALS:
    void changed();

private:
    std::unique_ptr<detail::Side> _build_side(const Groups &grouped, const QSet<QString> &enabled,
                                              const QSet<QString> &locked);
    QWidget *_side_widget(const QString &title, const detail::Side &side);
    QWidget *_group_widget(const detail::Group &group);
    void _on_entry_toggled(detail::Side &side, detail::Group &group);
    void _set_group(detail::Side &side, detail::Group &group, bool checked);
    void _set_side(detail::Side &side, bool checked);

    std::vector<std::pair<QString, std::unique_ptr<detail::Side>>> _sides; // in the sides' order
};

} // namespace pmr_dui
