#pragma once

// Fixed Qt style-sheet snippets for hosts: a link or address label, splitter handles with a grip
// image, and tab-bar tabs. Their colours and sizes do not follow the theme; nothing in the
// toolkit applies them. In these sheets the fourth rgba number is an alpha from 0 to 255.
// The grip images are not registered here: a host that uses a splitter snippet supplies
// ":/res/image/grip_vertical.png" or ":/res/image/grip_horizontal.png".

namespace pmr_dui {

// A small framed chip in violet tones for a QLabel.
inline constexpr char CSS_URL_LABEL[] = R"(
    QLabel {
        margin: 1px;
        border: 1px solid rgba( 150, 50, 150, 127 );
        border-radius: 4px;
        padding: 1px;
        color: rgba( 240, 150, 250, 192 );
        background-color: rgba( 150, 50, 150, 64 );
    }
)";

// Splitter handles with the vertical grip; handles of vertical splitters 26 x 6 pixels.
inline constexpr char CSS_SPLITTER_H[] = R"(
QSplitter::handle{ image: url(:/res/image/grip_vertical.png); }
QSplitter::handle:vertical { width: 26px; height: 6px; }
)";

// Splitter handles with the horizontal grip; handles of horizontal splitters 26 x 6 pixels.
inline constexpr char CSS_SPLITTER_V[] = R"(
QSplitter::handle{ image: url(:/res/image/grip_horizontal.png); }
QSplitter::handle:horizontal { width: 26px; height: 6px; }
)";

// Tabs on a translucent blue-violet ground; unselected text half transparent, selected opaque.
inline constexpr char CSS_TAB_BAR[] = R"(
    QTabBar::tab {
        color: rgba( 0, 0, 0, 127 );
        background: rgba( 192, 192, 255, 160 );
    }
    QTabBar::tab:selected {
        color: rgba( 0, 0, 0, 255 );
        background: rgba( 192, 192, 255, 160 );
    }
)";

} // namespace pmr_dui
