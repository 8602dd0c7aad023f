// The toolkit's reusable widgets at the sizes a host may give them.
//
// Sorting: QTableWidget::sortItems over 10,000 rows of mixed numbers and texts, once as
// sort_table_item cells (numbers shown formatted, sorting by value) and once as plain
// QTableWidgetItem texts of the same rows; the goal is within 3x of the plain texts.
// Tree combo box over 5,000 entries in 50 groups of two levels (10 groups of 5), 4 tags:
// opening the popup (build, fill, place; goal under 50 ms) and one search keystroke (a full
// filter pass; goal under 10 ms).

#include "bench_application.h"

#include <pmr_dui/sort_table_item.h>
#include <pmr_dui/tree_combo.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableWidget>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int SORT_ROWS = 10000;
constexpr int TOP_GROUPS = 10;
constexpr int SUB_GROUPS = 5;
constexpr int ENTRIES = 5000;

double seconds_of(qint64 nanoseconds)
{
    return double(nanoseconds) / 1e9;
}

// One row of the sorted column: a number shown as a percentage (three rows in five) or a
// text, in random order.
struct Row
{
    bool is_number;
    double number;
    QString text;
};

const std::vector<Row> &sort_rows()
{
    static const std::vector<Row> rows = [] {
        std::mt19937 random(29);
        std::uniform_real_distribution<double> numbers(-1000.0, 1000.0);
        std::uniform_int_distribution<int> words(0, 99999);
        std::vector<Row> out;
        for (int i = 0; i < SORT_ROWS; ++i) {
            if (i % 5 < 3) {
                const double number = numbers(random);
                out.push_back({true, number, QString::number(number, 'f', 2) + u'%'});
            } else {
                out.push_back({false, 0.0, QStringLiteral("name %1").arg(words(random))});
            }
        }
        std::shuffle(out.begin(), out.end(), random);
        return out;
    }();
    return rows;
}

// Fills a fresh one-column table with the rows (untimed), then times sortItems alone.
template<typename MakeItem>
void sort_benchmark(benchmark::State &state, MakeItem make_item)
{
    application();
    const std::vector<Row> &rows = sort_rows();
    for (auto _ : state) {
        QTableWidget table(SORT_ROWS, 1);
        for (int row = 0; row < SORT_ROWS; ++row)
            table.setItem(row, 0, make_item(rows[row]));
        QElapsedTimer clock;
        clock.start();
        table.sortItems(0, Qt::AscendingOrder);
        state.SetIterationTime(seconds_of(clock.nsecsElapsed()));
    }
}

void BM_SortItemsSortTableItem(benchmark::State &state)
{
    sort_benchmark(state, [](const Row &row) {
        return (row.is_number ? pmr_dui::sort_table_item(row.text, row.number)
                              : pmr_dui::sort_table_item(row.text))
            .release();
    });
}

void BM_SortItemsPlainText(benchmark::State &state)
{
    sort_benchmark(state, [](const Row &row) { return new QTableWidgetItem(row.text); });
}

// A combo box of 5,000 entries, 100 in each of the 50 groups below 10 top groups, each entry
// with one of 4 tags, the last entry current.
std::unique_ptr<pmr_dui::TreeComboBox> large_combo()
{
    auto combo = std::make_unique<pmr_dui::TreeComboBox>();
    QStringList items;
    for (int i = 0; i < ENTRIES; ++i)
        items << QStringLiteral("Look %1").arg(i, 4, 10, QLatin1Char('0'));
    combo->addItems(items);
    combo->setCurrentIndex(ENTRIES - 1);
    const QStringList tags = {"Warm", "Cold", "Mono", "Film"};
    combo->set_tags(tags);
    combo->set_placement([tags](const QString &name) {
        const int i = name.mid(5).toInt();
        const int group = i / (ENTRIES / (TOP_GROUPS * SUB_GROUPS));
        return pmr_dui::TreePlacement{{QStringLiteral("Pack %1").arg(group / SUB_GROUPS),
                                       QStringLiteral("Set %1").arg(group % SUB_GROUPS)},
                                      tags[i % tags.size()]};
    });
    combo->resize(300, 30);
    combo->show();
    return combo;
}

// Counters: show_popup_ms (the call: build, fill, place, show) and until_laid_out_ms (with
// the event processing that lays out and paints the new popup).
void BM_TreeComboOpenPopup(benchmark::State &state)
{
    application();
    const auto combo = large_combo();
    QCoreApplication::processEvents();
    double show_total = 0.0;
    double total = 0.0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        combo->showPopup();
        const qint64 shown = clock.nsecsElapsed();
        QCoreApplication::processEvents();
        const qint64 laid_out = clock.nsecsElapsed();
        state.SetIterationTime(seconds_of(shown));
        show_total += double(shown) / 1e6;
        total += double(laid_out) / 1e6;
        combo->hidePopup();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["show_popup_ms"] = show_total / double(state.iterations());
    state.counters["until_laid_out_ms"] = total / double(state.iterations());
}

// One keystroke in the search field, alternating between two texts that show different
// entries. Counters: filter_ms (textChanged and the filter pass) and until_laid_out_ms (with
// the tree's relayout that follows).
void BM_TreeComboSearchKeystroke(benchmark::State &state)
{
    application();
    const auto combo = large_combo();
    combo->showPopup();
    QCoreApplication::processEvents();
    QLineEdit *search = combo->findChild<QLineEdit *>();
    const QString texts[] = {QStringLiteral("look 1"), QStringLiteral("look 12")};
    int next = 0;
    double filter_total = 0.0;
    double total = 0.0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        search->setText(texts[next++ % 2]);
        const qint64 filtered = clock.nsecsElapsed();
        QCoreApplication::processEvents();
        const qint64 laid_out = clock.nsecsElapsed();
        state.SetIterationTime(seconds_of(filtered));
        filter_total += double(filtered) / 1e6;
        total += double(laid_out) / 1e6;
    }
    state.counters["filter_ms"] = filter_total / double(state.iterations());
    state.counters["until_laid_out_ms"] = total / double(state.iterations());
    combo->hidePopup();
}

BENCHMARK(BM_SortItemsSortTableItem)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SortItemsPlainText)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TreeComboOpenPopup)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TreeComboSearchKeystroke)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
