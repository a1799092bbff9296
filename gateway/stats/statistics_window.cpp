/*
 * Shows the gateway's counters in one top-level window. The window holds a table with a row for
 * each operation and a Total row, text lines for the balance and the round-trip latency, and a bar
 * chart of latency buckets. showWindow creates the window only when none is open and keeps it in a
 * guarded pointer, which clears itself when the window deletes itself on close. A timer calls
 * refresh every RefreshMs milliseconds. Each refresh takes one snapshot from GatewayStatistics and
 * writes it into the cells, the labels and the chart, so every part shows the same moment.
 */
#include "statistics_window.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// QPointer resets to null once the window is deleted, which WA_DeleteOnClose does when it closes,
// so the next showWindow builds a fresh window.
QPointer<StatisticsWindow> openWindow;

// Column headers of the counts table; their order must match the order of values returned by
// cells.
const QStringList Columns = {QStringLiteral("Sent"),     QStringLiteral("Replies"),     QStringLiteral("Time-outs"),
                             QStringLiteral("Cancels"),  QStringLiteral("Failures"),    QStringLiteral("Outstanding"),
                             QStringLiteral("Undelivered")};

// Flattens one operation's counts into the values of a table row, in Columns order.
std::array<qint64, 7> cells(const OperationCounts &counts)
{
    return {counts.sent,     counts.replies,     counts.timeouts,   counts.cancels,
            counts.failures, counts.outstanding, counts.undelivered};
}
} // namespace

LatencyHistogram::LatencyHistogram(QWidget *parent)
    : QWidget(parent)
{
    setMinimumHeight(140);
}

void LatencyHistogram::setCounts(const std::array<qint64, LatencyStats::BucketCount> &counts)
{
    // Skips the repaint when nothing changed, since refresh passes the histogram every 500 ms even
    // when the gateway is idle.
    if (counts == m_counts)
        return;
    m_counts = counts;
    update();
}

QSize LatencyHistogram::sizeHint() const
{
    return {640, 180};
}

void LatencyHistogram::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const QFontMetrics metrics = painter.fontMetrics();
    // One text line is the font height plus 4 pixels; the bar area leaves a line above for counts
    // and a line below for bucket labels.
    const int labelHeight = metrics.height() + 4;
    const QRect area = rect().adjusted(8, labelHeight, -8, -labelHeight);
    if (area.width() <= 0 || area.height() <= 0)
        return;
    // The tallest bucket sets the scale. Clamping it to at least 1 avoids a division by zero when
    // every bucket is empty, and then every bar is zero high.
    const qint64 highest = std::max<qint64>(1, *std::max_element(m_counts.begin(), m_counts.end()));
    // Integer slot width, so any remainder of the width stays empty at the right: a 624 px area
    // split into 12 slots gives 52 px each.
    const int slot = area.width() / LatencyStats::BucketCount;
    for (int i = 0; i < LatencyStats::BucketCount; ++i) {
        const qint64 count = m_counts[size_t(i)];
        // Height is proportional to the count: with an area 100 px high and a highest count of 40,
        // a count of 10 gives a 25 px bar.
        const int height = int(double(area.height()) * double(count) / double(highest));
        // The bar is inset 2 px on each side of its slot, and it stays at least 1 px wide when
        // slots are narrower than 4 px.
        const QRect bar(area.left() + i * slot + 2, area.bottom() - height, std::max(1, slot - 4), height);
        painter.fillRect(bar, palette().highlight());
        const QRect below(area.left() + i * slot, area.bottom() + 2, slot, labelHeight);
        painter.setPen(palette().text().color());
        painter.drawText(below, Qt::AlignHCenter | Qt::AlignTop, LatencyStats::bucketLabel(i));
        // Empty buckets get no count text above them.
        if (count > 0) {
            const QRect above(bar.left() - 2, bar.top() - labelHeight, slot, labelHeight);
            painter.drawText(above, Qt::AlignHCenter | Qt::AlignBottom, QString::number(count));
        }
    }
}

// Rows are the operations in enum order followed by Total, which is the row order refresh reads.
// Every cell gets an item here because refresh writes through item(row, column) without checking
// it.
StatisticsWindow::StatisticsWindow()
    : QWidget(nullptr, Qt::Window)
    , m_table(new QTableWidget(GatewayOperationCount + 1, int(Columns.size()), this))
    , m_balance(new QLabel(this))
    , m_latency(new QLabel(this))
    , m_undelivered(new QLabel(this))
    , m_histogram(new LatencyHistogram(this))
    , m_refreshTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("frmGatewayStatistics"));
    setWindowTitle(QStringLiteral("QDX Gateway Statistics"));
    setAttribute(Qt::WA_DeleteOnClose);

    m_table->setObjectName(QStringLiteral("grdOperations"));
    m_table->setHorizontalHeaderLabels(Columns);
    QStringList rows;
    for (int i = 0; i < GatewayOperationCount; ++i)
        rows.append(operationName(GatewayOperation(i)));
    rows.append(QStringLiteral("Total"));
    m_table->setVerticalHeaderLabels(rows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    for (int row = 0; row < m_table->rowCount(); ++row) {
        for (int column = 0; column < m_table->columnCount(); ++column) {
            auto *item = new QTableWidgetItem;
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_table->setItem(row, column, item);
        }
    }

    m_balance->setObjectName(QStringLiteral("lblBalance"));
    m_latency->setObjectName(QStringLiteral("lblLatency"));
    m_undelivered->setObjectName(QStringLiteral("lblUndelivered"));
    m_undelivered->setWordWrap(true);
    m_histogram->setObjectName(QStringLiteral("picLatencyHistogram"));
    m_refreshTimer->setObjectName(QStringLiteral("tmrRefresh"));

    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("cmdClose"));
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table, 3);
    layout->addWidget(m_balance);
    layout->addWidget(m_latency);
    layout->addWidget(m_histogram, 2);
    layout->addWidget(m_undelivered);
    layout->addWidget(close, 0, Qt::AlignRight);
    resize(760, 640);

    connect(m_refreshTimer, &QTimer::timeout, this, &StatisticsWindow::refresh);
    m_refreshTimer->start(RefreshMs);
    // Fills the cells at once so the window never shows blank cells before the first timer tick.
    refresh();
}

StatisticsWindow *StatisticsWindow::showWindow()
{
    // A window is created only when none exists; otherwise the open one is reused.
    if (!openWindow)
        openWindow = new StatisticsWindow;
    openWindow->refresh();
    openWindow->show();
    // Clears only the minimized flag and keeps a maximized or full-screen state, so a minimized
    // window comes back into view.
    openWindow->setWindowState(openWindow->windowState() & ~Qt::WindowMinimized);
    openWindow->raise();
    openWindow->activateWindow();
    return openWindow;
}

StatisticsWindow *StatisticsWindow::current()
{
    return openWindow;
}

void StatisticsWindow::refresh()
{
    // One snapshot feeds every widget, so the table, labels and histogram agree with each other.
    const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
    // Row index GatewayOperationCount, one past the last operation, is the Total row.
    for (int row = 0; row <= GatewayOperationCount; ++row) {
        const OperationCounts &counts =
            row < GatewayOperationCount ? snapshot.operations[size_t(row)] : snapshot.total;
        const auto values = cells(counts);
        for (int column = 0; column < int(values.size()); ++column)
            m_table->item(row, column)->setText(QString::number(values[size_t(column)]));
    }
    m_balance->setText(balanceText(snapshot.total));
    const LatencyStats::Summary &latency = snapshot.latency;
    QString latencyText = latency.count == 0
        ? QStringLiteral("Round trip: no replies yet")
        : QStringLiteral("Round trip, %1 replies: min %2, median %3, 95th percentile %4, max %5")
              .arg(latency.count)
              .arg(LatencyStats::duration(latency.minNs), LatencyStats::duration(latency.medianNs),
                   LatencyStats::duration(latency.p95Ns), LatencyStats::duration(latency.maxNs));
    // When more replies arrived than LatencyStats::WindowSize, the text notes that the median and
    // percentile cover only the last WindowSize of them.
    if (latency.count > LatencyStats::WindowSize)
        latencyText += QStringLiteral(" (median and percentile of the last %1)").arg(LatencyStats::WindowSize);
    m_latency->setText(latencyText);
    // The label is cleared while no reply has gone undelivered.
    m_undelivered->setText(snapshot.lastUndelivered.isEmpty()
                               ? QString()
                               : QStringLiteral("Last undelivered reply: ") + snapshot.lastUndelivered);
    m_histogram->setCounts(snapshot.histogram);
}
