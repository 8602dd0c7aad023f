// Repainting an ElidedLabel whose text and size stay the same, against a plain widget of the same
// size that draws the label's already shortened text with a bare QPainter: the label's cache
// should leave it no shortening work, so the two should cost about the same. Both paint through
// the offscreen platform's backing store, as a shown widget does. On a loaded machine compare the
// medians of a run with --benchmark_enable_random_interleaving=true, which spreads the load over
// both alike.

#include <pmr_dui/elide.h>

#include "bench_application.h"

#include "testing/plain_text.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QString>
#include <QWidget>
#include <QWindow>

namespace {

constexpr int TEXT_LENGTH = 200;
const QSize WIDGET_SIZE(300, 20);

QFont bench_font()
{
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    return font;
}

// Shows the widget and lets the event loop run until its window is exposed (repaint() paints
// nothing before), then paints it once.
void show_painted(QWidget &widget)
{
    widget.show();
    QElapsedTimer clock;
    clock.start();
    while (!(widget.windowHandle() && widget.windowHandle()->isExposed()) &&
           clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    widget.repaint();
}

QString long_text()
{
    QString text;
    while (text.size() < TEXT_LENGTH)
        text += QStringLiteral("photo_%1 ").arg(text.size());
    return text.left(TEXT_LENGTH);
}

// A shown ElidedLabel holding the long text, painted once so that its cache is filled.
pmr_dui::ElidedLabel &label()
{
    static pmr_dui::ElidedLabel *instance = [] {
        application();
        auto *made = new pmr_dui::ElidedLabel(long_text());
        made->setFont(bench_font());
        made->resize(WIDGET_SIZE);
        show_painted(*made);
        return made;
    }();
    return *instance;
}

void BM_ElidedLabelRepaint(benchmark::State &state)
{
    pmr_dui::ElidedLabel &widget = label();
    if (!widget.windowHandle() || !widget.windowHandle()->isExposed())
        state.SkipWithError("the label was not exposed");
    for (auto _ : state)
        widget.repaint();
}
BENCHMARK(BM_ElidedLabelRepaint);

void BM_PlainShortTextRepaint(benchmark::State &state)
{
    static pmr_testing::PlainText *widget = [] {
        // The label first: it makes the application object.
        const QString shortened = pmr_dui::detail::elided_text_of(label()).value_or(QString());
        auto *made = new pmr_testing::PlainText;
        made->text = shortened;
        made->setFont(bench_font());
        made->resize(WIDGET_SIZE);
        show_painted(*made);
        return made;
    }();
    if (!widget->text.contains(QChar(0x2026)))
        state.SkipWithError("the label's text was not shortened");
    for (auto _ : state)
        widget->repaint();
}
BENCHMARK(BM_PlainShortTextRepaint);

} // namespace
