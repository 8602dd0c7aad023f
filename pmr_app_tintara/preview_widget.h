#pragma once

// The central image view of the main window: the current photo with the look ("After"),
// without it ("Before"), or both split at a vertical divider that the user drags ("Split").
// It only holds and draws the two images it is handed; it emits no signals. GUI thread only.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QMouseEvent;
class QPaintEvent;

namespace pmr_app_tintara {

inline constexpr char MODE_AFTER[] = "After";
inline constexpr char MODE_BEFORE[] = "Before";
inline constexpr char MODE_SPLIT[] = "Split";
// The modes in the order the View combo box lists them; the texts are also the mode values.
inline const QStringList MODES = {QString::fromLatin1(MODE_AFTER), QString::fromLatin1(MODE_BEFORE),
                                  QString::fromLatin1(MODE_SPLIT)};

// Fill of the whole widget behind the image.
inline const QColor BACKGROUND = QColor(24, 24, 24);
// Colour of the divider line in Split mode.
inline const QColor DIVIDER = QColor(255, 255, 255);

class PreviewWidget : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_app_tintara.preview_widget")

public:
    explicit PreviewWidget(QWidget *parent = nullptr);

    // The images are kept as handed in (shared with the caller's copies) and never changed.
    // A null QImage counts as absent, like no value.
    std::optional<QImage> before;
    std::optional<QImage> after;
    // One of MODES; any other text paints as Split.
    QString mode = QString::fromLatin1(MODE_AFTER);
    // Share of the fitted image's width, from its left edge, that shows `before` in Split mode.
    double split = 0.5;

    // Stores both images and schedules a repaint; mode and split stay.
    void set_images(std::optional<QImage> before, std::optional<QImage> after);
    // Stores the after image and schedules a repaint; before stays.
    void set_after(std::optional<QImage> after);
    // Stores the mode text unchecked and schedules a repaint.
    void set_mode(const QString &mode);

    // The rectangle, in widget coordinates, that both images are drawn into: the reference
    // image (before, else after) scaled to the widget with its aspect ratio kept and centred.
    // A null rectangle when neither image is present.
    QRect image_rect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void _paint();
    // Sets split from the pointer's x in Split mode, clamped to [0, 1].
    void _drag(QMouseEvent *event);
};

} // namespace pmr_app_tintara
