#pragma once

// The drop-down of TreeComboBox, and the pure rules it is built by.

#include <pmr_dui/tree_combo.h>

#include <QFrame>
#include <QRect>
#include <QRegularExpression>

class QButtonGroup;
class QHBoxLayout;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace pmr_dui::detail {

// Smallest popup width, in pixels.
inline constexpr int POPUP_MIN_WIDTH_PX = 420;
// Popup height as a fraction of the height of the screen's available area.
inline constexpr double POPUP_HEIGHT_FRACTION = 0.8;
// Role of an entry's text (column 0) and of its tag (column 1) on its tree item.
inline constexpr int NAME_ROLE = Qt::UserRole;

// The popup's rectangle on a screen whose available area is `available`: at least
// POPUP_MIN_WIDTH_PX and `combo_width` wide, POPUP_HEIGHT_FRACTION of the area high, centred
// on the area.
QRect tree_popup_geometry(const QRect &available, int combo_width);

// One opening of a TreeComboBox: a top-level Qt::Popup child of the combo box, built from its
// state at construction, that emits chosen() and closes when an entry is clicked. Deletes
// itself once closed.
class TreePopup : public QFrame
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.tree_combo")

public:
    explicit TreePopup(TreeComboBox *combo);

    QLineEdit *le_search() const { return _le_search; }
    QButtonGroup *tags() const { return _tags; }
    QTreeWidget *tree() const { return _tree; }

Q_SIGNALS:
    void chosen(const QString &name);

private:
    void _fill(const TreeComboBox *combo);
    void _filter();
    QRegularExpression _search_pattern() const;
    bool _filter_node(QTreeWidgetItem *node, const QRegularExpression &needle, const QString &tag);
    void _on_item_clicked(QTreeWidgetItem *item, int column);

    QLineEdit *_le_search = nullptr;
    QHBoxLayout *_tag_row = nullptr;
    QButtonGroup *_tags = nullptr;
    QTreeWidget *_tree = nullptr;
};

} // namespace pmr_dui::detail
