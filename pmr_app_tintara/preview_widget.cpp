#include <pmr_app_tintara/preview_widget.h>

#include <pmr_0/boundary_guard.h>

#include <pmr_dui/widget_identify.h>

#include <QMouseEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace pmr_app_tintara {

PMR_DUI_WIDGET_SOURCE(PreviewWidget);

namespace {

bool present(const std::optional<QImage> &image)
{
    return image.has_value() && !image->isNull();
}

} // namespace

PreviewWidget::PreviewWidget(QWidget *parent)
    : QWidget(parent)
{
    setMinimumSize(320, 240);
    // Move events then arrive only while a button is held.
    setMouseTracking(false);
}

void PreviewWidget::set_images(std::optional<QImage> before_, std::optional<QImage> after_)
{
    before = std::move(before_);
    after = std::move(after_);
    update();
}

void PreviewWidget::set_after(std::optional<QImage> after_)
{
    after = std::move(after_);
    update();
}

void PreviewWidget::set_mode(const QString &mode_)
{
    mode = mode_;
    update();
}

QRect PreviewWidget::image_rect() const
{
    const std::optional<QImage> &reference = present(before) ? before : after;
    if (!present(reference))
        return {};
    const qint64 w = reference->width();
    const qint64 h = reference->height();
    const qint64 W = width();
    const qint64 H = height();
    // Aspect-preserving fit, enlarging as well as shrinking; 64 bits so large sizes cannot
    // overflow the products.
    qint64 sw = H * w / h;
    qint64 sh = H;
    if (sw > W) {
        sw = W;
        sh = W * h / w;
    }
    QRect target(0, 0, int(sw), int(sh));
    target.moveCenter(rect().center());
    return target;
}

void PreviewWidget::paintEvent(QPaintEvent *)
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), [this] { _paint(); });
}

void PreviewWidget::_paint()
{
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    const QRect target = image_rect();
    if (target.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);

    // A single present image shows in every mode.
    const QImage &after_image = present(after) ? *after : *before;
    const QImage &before_image = present(before) ? *before : *after;

    if (mode == QLatin1String(MODE_BEFORE)) {
        painter.drawImage(target, before_image);
    } else if (mode == QLatin1String(MODE_AFTER)) {
        painter.drawImage(target, after_image);
    } else {
        // split is a public field: keep the column inside [left, left + width] whatever was
        // stored there (NaN counts as 0).
        const double share = std::isnan(split) ? 0.0 : std::clamp(split, 0.0, 1.0);
        const int x = target.left() + int(std::trunc(target.width() * share));
        painter.drawImage(target, after_image);
        painter.setClipRect(QRect(target.left(), target.top(), x - target.left(), target.height()));
        painter.drawImage(target, before_image);
        painter.setClipping(false);
        painter.setPen(QPen(DIVIDER, 2, Qt::SolidLine));
        painter.drawLine(QPoint(x, target.top()), QPoint(x, target.bottom()));
    }
}

void PreviewWidget::mousePressEvent(QMouseEvent *event)
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), [this, event] { _drag(event); });
}

void PreviewWidget::mouseMoveEvent(QMouseEvent *event)
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), [this, event] {
        if (event->buttons() & Qt::LeftButton)
            _drag(event);
    });
}

void PreviewWidget::_drag(QMouseEvent *event)
{
    const QRect target = image_rect();
    if (mode != QLatin1String(MODE_SPLIT) || target.isNull())
        return;
    // A fitted width of 0 (an image far taller than wide) has no position to map to.
    if (target.width() <= 0)
        return;
    const double p = event->position().x();
    split = std::min(1.0, std::max(0.0, (p - target.left()) / target.width()));
    update();
}

} // namespace pmr_app_tintara
