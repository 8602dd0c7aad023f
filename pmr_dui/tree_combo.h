#pragma once

// A combo box whose drop-down is a popup with a search field, a row of tag buttons and a tree
// of the entries in groups. GUI thread only.

#include <QComboBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace pmr_dui {

// Text of the first tag button; while it is chosen, no tag filters.
inline constexpr char TAG_ALL[] = "All";

namespace detail {
class TreePopup;
}

// Where an entry stands in the tree: the names of its groups from the top down (empty: the top
// level), and the tag under which the tag filter lists it (none: listed only under TAG_ALL).
struct TreePlacement
{
    QStringList path;
    std::optional<QString> tag;

    bool operator==(const TreePlacement &) const = default;
};

// The entries stay the combo box's own items (addItems, setCurrentText, tooltips under
// Qt::ToolTipRole). Each opening builds a new popup from the items, the placement function and
// the tags of that moment; a click on an entry makes it current and emits activated(), also
// when it was current already. textActivated() is not emitted. Popups are children of the
// combo box and delete themselves once closed.
class TreeComboBox : public QComboBox
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.tree_combo")

public:
    // From an entry text to its place in the tree.
    using Placement = std::function<TreePlacement(const QString &)>;

    // Every entry starts at the top level without a tag.
    explicit TreeComboBox(QWidget *parent = nullptr);

    // Takes effect at the next opening. The function must give a placement for every text;
    // an error it throws keeps the popup from opening.
    void set_placement(Placement placement);
    TreePlacement placement(const QString &name) const;

    // The tag buttons of the next opening, after the button TAG_ALL, in this order.
    void set_tags(const QStringList &tags);
    QStringList tags() const { return _tags; }

    // Opens a new tree popup; Qt's list popup is never shown.
    void showPopup() override;
    // Closes and forgets the popup opened last, if there is one.
    void hidePopup() override;

private:
    void _choose(const QString &name);

    Placement _placement;
    QStringList _tags;
    QPointer<detail::TreePopup> _popup;
};

} // namespace pmr_dui
