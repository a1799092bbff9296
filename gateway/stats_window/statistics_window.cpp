/*
 * Shows the gateway's counters in one top-level window, where the operator can also cancel
 * outstanding no-wait requests and export a report. install hands showWindow to
 * StatisticsWindowHook, so code that links no widgets can still open the window. showWindow keeps
 * at most one window alive through a guarded pointer, which clears itself when the window deletes
 * itself on close. A timer calls refresh every RefreshMs milliseconds; refresh passes one
 * GatewayStatistics snapshot to the counts table, the labels, the LatencyHistogram bars and the
 * LatencyOverTime lines, then rebuilds the outstanding table while keeping the operator's
 * selection by request ID. currentReport turns a snapshot into a RunReport, which exportReport
 * writes as JSON and HTML.
 */
#include "gateway/stats_window/statistics_window.h"

#include "gateway/stats/statistics_window_hook.h"

#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// QPointer resets to null once the window deletes itself on close, so the next showWindow builds a
// new one.
QPointer<StatisticsWindow> openWindow;

// Column headers of the counts table; their order must match the values returned by cells.
const QStringList Columns = {QStringLiteral("Sent"),        QStringLiteral("Replies"),  QStringLiteral("Time-outs"),
                             QStringLiteral("Cancels"),     QStringLiteral("Failures"), QStringLiteral("Outstanding"),
                             QStringLiteral("Undelivered"), QStringLiteral("Late")};

// Column 0 holds the request ID, which refreshOutstanding and cancelSelected read back to keep the
// selection and to cancel.
const QStringList OutstandingColumns = {QStringLiteral("Request ID"), QStringLiteral("Operation"),
                                        QStringLiteral("QDX Name"), QStringLiteral("Age")};

// Values of one counts row, in the order of Columns.
std::array<qint64, 8> cells(const OperationCounts &counts)
{
    return {counts.sent,     counts.replies,     counts.timeouts,    counts.cancels,
            counts.failures, counts.outstanding, counts.undelivered, counts.late};
}

// Shown, not edited, and never holding the keyboard focus.
QTableWidgetItem *readOnlyItem(Qt::ItemFlags extra = {})
{
    auto *item = new QTableWidgetItem;
    // Extra flags are added to ItemIsEnabled. The outstanding table passes ItemIsSelectable so its
    // rows can be picked for cancelling; counts cells get no extra flag.
    item->setFlags(Qt::ItemIsEnabled | extra);
    return item;
}

// A count over a bar in as few characters as reads well: 999, 12.3k, 4.5M.
QString compactCount(qint64 count)
{
    // Worked values: 9999 stays "9999"; 12345 gives "12.3k" (one decimal below 100000); 456789
    // gives "457k" (no decimal); 4500000 gives "4.5M".
    if (count < 10000)
        return QString::number(count);
    if (count < 1000000)
        return QString::number(double(count) / 1000.0, 'f', count < 100000 ? 1 : 0) + u'k';
    return QString::number(double(count) / 1000000.0, 'f', 1) + u'M';
}
} // namespace

LatencyHistogram::LatencyHistogram(QWidget *parent)
    : QWidget(parent)
{
    setMinimumHeight(140);
}

void LatencyHistogram::setCounts(const std::array<qint64, LatencyStats::BucketCount> &counts)
{
    // Skips the repaint when nothing changed, since refresh passes the counts every 500 ms even
    // when idle.
    if (counts == m_counts)
        return;
    m_counts = counts;
    update();
}

QSize LatencyHistogram::sizeHint() const
{
    return {640, 180};
}

QRect LatencyHistogram::barArea() const
{
    // One text line is the font height plus 4 pixels.
    const int line = fontMetrics().height() + 4;
    // Room for a count line above the bars and two label lines below.
    return rect().adjusted(8, line, -8, -2 * line);
}

QList<LatencyHistogram::Label> LatencyHistogram::axisLabels() const
{
    QList<Label> labels;
    const QRect area = barArea();
    // Integer slot width for each bucket. A widget too narrow to give every slot a pixel gets no
    // labels at all.
    const int slot = area.width() / LatencyStats::BucketCount;
    if (slot <= 0)
        return labels;
    const QFontMetrics metrics = fontMetrics();
    const int line = metrics.height() + 4;
    // The widest label decides the layout for all of them, so the labels stay evenly spaced.
    int widest = 0;
    for (int i = 0; i < LatencyStats::BucketCount; ++i)
        widest = std::max(widest, metrics.horizontalAdvance(LatencyStats::bucketLabel(i)));
    // One line when each label fits its own slot, two staggered lines when it fits two slots, and
    // beyond that every n-th label only.
    const int gap = 6;
    const int lines = widest + gap <= slot ? 1 : 2;
    int every = 1;
    // Example: with 50 px slots and a 130 px widest label, 136 > 50 gives two lines, and 136 > 100
    // raises every to 2, which fits because 136 <= 200. every stops at BucketCount, and then only
    // the first label is drawn.
    while (lines == 2 && widest + gap > 2 * slot * every && every < LatencyStats::BucketCount)
        ++every;
    int index = 0;
    for (int i = 0; i < LatencyStats::BucketCount; i += every, ++index) {
        const QString text = LatencyStats::bucketLabel(i);
        const int width = metrics.horizontalAdvance(text);
        // Labels are centred under their slot. In two-line mode the labels at odd positions among
        // those drawn, not odd bucket indexes, drop one line.
        const int centre = area.left() + i * slot + slot / 2;
        const int top = area.bottom() + 2 + (lines == 2 && index % 2 == 1 ? line : 0);
        labels.append({QRect(centre - width / 2, top, width, metrics.height()), text});
    }
    return labels;
}

void LatencyHistogram::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    // labelHeight matches the line height that barArea reserves above the bars for the counts.
    const QFontMetrics metrics = painter.fontMetrics();
    const int labelHeight = metrics.height() + 4;
    const QRect area = barArea();
    if (area.width() <= 0 || area.height() <= 0)
        return;
    // The tallest bucket sets the scale. Clamping it to 1 avoids a division by zero when every
    // bucket is empty.
    const qint64 highest = std::max<qint64>(1, *std::max_element(m_counts.begin(), m_counts.end()));
    const int slot = area.width() / LatencyStats::BucketCount;
    // Set once before the loop: fillRect does not use the pen, and both the counts and the axis
    // labels use the text colour.
    painter.setPen(palette().text().color());
    for (int i = 0; i < LatencyStats::BucketCount; ++i) {
        const qint64 count = m_counts[size_t(i)];
        // Height is proportional to the count: with an area 100 px high and a highest count of 40,
        // a count of 10 gives 25 px.
        const int height = int(double(area.height()) * double(count) / double(highest));
        const QRect bar(area.left() + i * slot + 2, area.bottom() - height, std::max(1, slot - 4), height);
        painter.fillRect(bar, palette().highlight());
        if (count > 0) {
            // The count box spans the whole slot, not the inset bar, so the text centres over the
            // bar.
            const QRect above(area.left() + i * slot, bar.top() - labelHeight, slot, labelHeight);
            painter.drawText(above, Qt::AlignHCenter | Qt::AlignBottom, compactCount(count));
        }
    }
    // Drawn from axisLabels, the same rectangles that the public method returns, so callers see
    // exactly what is painted.
    for (const Label &label : axisLabels())
        painter.drawText(label.rect, Qt::AlignCenter, label.text);
}

LatencyOverTime::LatencyOverTime(QWidget *parent)
    : QWidget(parent)
{
    setMinimumHeight(120);
}

QSize LatencyOverTime::sizeHint() const
{
    return {640, 160};
}

void LatencyOverTime::setSeries(const QList<RunSecond> &series)
{
    // Keeps only the trailing ShownSeconds entries: given 450 entries, mid(150) keeps entries 150
    // to 449.
    m_series = series.size() > ShownSeconds ? series.mid(series.size() - ShownSeconds) : series;
    update();
}

void LatencyOverTime::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const QFontMetrics metrics = painter.fontMetrics();
    const int line = metrics.height() + 2;
    // The left margin fits the axis text "0000.0 ms" plus 8 pixels. Top and bottom margins leave a
    // line for the legend and one for the span caption.
    const QRect area =
        rect().adjusted(metrics.horizontalAdvance(QStringLiteral("0000.0 ms")) + 8, line + 4, -8, -line - 4);
    painter.setPen(palette().text().color());
    // With no data, or a widget too small for a plot area, only this message is drawn.
    if (m_series.isEmpty() || area.width() <= 0 || area.height() <= 0) {
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Round trip per second: no replies yet"));
        return;
    }
    // The vertical scale is the largest p99 in view, at least 1 ns so y never divides by zero; all
    // three lines are drawn against it.
    qint64 highest = 1;
    for (const RunSecond &s : m_series)
        highest = std::max(highest, s.serviceP99Ns);
    const double first = double(m_series.first().second);
    // x maps seconds linearly from the first second to the last. Clamping the span to 1 keeps a
    // single-entry series from dividing by zero, and that entry sits at the left edge.
    const double span = std::max(1.0, double(m_series.last().second) - first);
    const auto x = [&](const RunSecond &s) { return area.left() + (double(s.second) - first) / span * area.width(); };
    // y grows upward: 0 ns lies on the bottom edge and the highest value on the top edge.
    const auto y = [&](qint64 ns) { return area.bottom() - double(ns) / double(highest) * area.height(); };
    painter.drawLine(area.bottomLeft(), area.bottomRight());
    painter.drawLine(area.bottomLeft(), area.topLeft());
    painter.drawText(QRect(0, area.top() - line / 2, area.left() - 4, line), Qt::AlignRight | Qt::AlignVCenter,
                     LatencyStats::duration(highest));
    painter.drawText(QRect(0, area.bottom() - line / 2, area.left() - 4, line), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("0"));
    // Each entry holds the legend text, the colour and a pointer to the RunSecond member it plots,
    // so one loop draws all three lines.
    const struct
    {
        const char *name;
        QColor colour;
        qint64 RunSecond::*value;
    } lines[] = {{"p50", QColor(44, 160, 44), &RunSecond::serviceP50Ns},
                 {"p90", QColor(255, 127, 14), &RunSecond::serviceP90Ns},
                 {"p99", QColor(214, 39, 40), &RunSecond::serviceP99Ns}};
    int legend = area.left();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const auto &l : lines) {
        QPolygonF points;
        for (const RunSecond &s : m_series) {
            // Seconds with no replies are left out, so a line joins the neighbouring seconds
            // across the gap instead of dropping to zero.
            if (s.replied > 0)
                points.append(QPointF(x(s), y(s.*(l.value))));
        }
        painter.setPen(QPen(l.colour, 1.5));
        painter.drawPolyline(points);
        painter.drawText(QRect(legend, 0, 60, line), Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(l.name));
        // Legend entries advance by the width of "p99  " plus 4 pixels, from left to right along
        // the top margin.
        legend += metrics.horizontalAdvance(QStringLiteral("p99  ")) + 4;
    }
    painter.setPen(palette().text().color());
    // The span counts both ends in whole seconds: entries at seconds 100 and 399 give a span of
    // 299 and the text "last 300 s".
    painter.drawText(QRect(area.left(), area.bottom() + 2, area.width(), line), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("last %1 s").arg(qint64(span) + 1));
}

// Builds every widget once. The counts table puts Total in row 0 and the operations after it,
// which rowOf and refresh rely on. Every cell gets an item now because refresh writes through
// item(row, column) without a null check.
StatisticsWindow::StatisticsWindow()
    : QWidget(nullptr, Qt::Window)
    , m_table(new QTableWidget(GatewayOperationCount + 1, int(Columns.size()), this))
    , m_balance(new QLabel(this))
    , m_latency(new QLabel(this))
    , m_late(new QLabel(this))
    , m_undelivered(new QLabel(this))
    , m_histogram(new LatencyHistogram(this))
    , m_overTime(new LatencyOverTime(this))
    , m_export(new QPushButton(QStringLiteral("Export Report..."), this))
    , m_outstandingCaption(new QLabel(this))
    , m_outstanding(new QTableWidget(0, int(OutstandingColumns.size()), this))
    , m_cancel(new QPushButton(QStringLiteral("Cancel Selected"), this))
    , m_refreshTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("frmGatewayStatistics"));
    setWindowTitle(QStringLiteral("QDX Gateway Statistics"));
    setAttribute(Qt::WA_DeleteOnClose);

    m_table->setObjectName(QStringLiteral("grdOperations"));
    m_table->setHorizontalHeaderLabels(Columns);
    QStringList rows = {QStringLiteral("Total")};
    for (int i = 0; i < GatewayOperationCount; ++i)
        rows.append(operationName(GatewayOperation(i)));
    m_table->setVerticalHeaderLabels(rows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The counts table only displays: it takes no selection and no focus.
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    for (int row = 0; row < m_table->rowCount(); ++row) {
        for (int column = 0; column < m_table->columnCount(); ++column) {
            QTableWidgetItem *item = readOnlyItem();
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (row == TotalRow) {
                QFont bold = item->font();
                bold.setBold(true);
                item->setFont(bold);
            }
            m_table->setItem(row, column, item);
        }
    }

    m_balance->setObjectName(QStringLiteral("lblBalance"));
    m_latency->setObjectName(QStringLiteral("lblLatency"));
    m_late->setObjectName(QStringLiteral("lblLateReplies"));
    m_undelivered->setObjectName(QStringLiteral("lblUndelivered"));
    m_undelivered->setWordWrap(true);
    m_histogram->setObjectName(QStringLiteral("picLatencyHistogram"));
    m_overTime->setObjectName(QStringLiteral("picLatencyOverTime"));
    m_export->setObjectName(QStringLiteral("cmdExportReport"));
    connect(m_export, &QPushButton::clicked, this, &StatisticsWindow::exportClicked);
    m_refreshTimer->setObjectName(QStringLiteral("tmrRefresh"));

    m_outstandingCaption->setObjectName(QStringLiteral("lblOutstanding"));
    m_outstanding->setObjectName(QStringLiteral("grdOutstanding"));
    m_outstanding->setHorizontalHeaderLabels(OutstandingColumns);
    m_outstanding->verticalHeader()->setVisible(false);
    m_outstanding->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Whole rows are selected, several at a time, so Cancel Selected can act on many requests at
    // once.
    m_outstanding->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_outstanding->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_outstanding->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_cancel->setObjectName(QStringLiteral("cmdCancelSelected"));
    // Starts disabled until the selection handler below sees a selected row.
    m_cancel->setEnabled(false);
    connect(m_cancel, &QPushButton::clicked, this, &StatisticsWindow::cancelSelected);
    // Enables Cancel only while at least one whole row is selected.
    connect(m_outstanding, &QTableWidget::itemSelectionChanged, this,
            [this] { m_cancel->setEnabled(!m_outstanding->selectionModel()->selectedRows().isEmpty()); });

    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("cmdClose"));
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    auto *outstandingRow = new QHBoxLayout;
    outstandingRow->addWidget(m_outstandingCaption, 1);
    outstandingRow->addWidget(m_cancel);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table, 3);
    layout->addWidget(m_balance);
    layout->addWidget(m_latency);
    layout->addWidget(m_late);
    layout->addWidget(m_histogram, 2);
    layout->addWidget(m_overTime, 2);
    layout->addLayout(outstandingRow);
    layout->addWidget(m_outstanding, 2);
    layout->addWidget(m_undelivered);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_export);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    resize(860, 960);

    connect(m_refreshTimer, &QTimer::timeout, this, &StatisticsWindow::refresh);
    m_refreshTimer->start(RefreshMs);
    // Fills everything at once so nothing shows blank before the first timer tick.
    refresh();
}

void StatisticsWindow::install()
{
    // Stores a callback that opens or raises this window in the hook, through which
    // GatewayStats::Statistics opens it; a later install replaces it.
    StatisticsWindowHook::install([] { showWindow(); });
}

StatisticsWindow *StatisticsWindow::showWindow()
{
    // A window is created only when none exists; otherwise the open one is reused.
    if (!openWindow)
        openWindow = new StatisticsWindow;
    openWindow->refresh();
    openWindow->show();
    // Clears only the minimized flag and keeps a maximized state, so a minimized window comes back
    // into view.
    openWindow->setWindowState(openWindow->windowState() & ~Qt::WindowMinimized);
    openWindow->raise();
    openWindow->activateWindow();
    return openWindow;
}

StatisticsWindow *StatisticsWindow::current()
{
    return openWindow;
}

QString StatisticsWindow::age(qint64 ms)
{
    // Worked values: -5 gives "0 ms" because negatives clamp to zero; 12400 gives "12.4 s"; 185000
    // gives "3 min 5 s"; 7800000 gives "2 h 10 min". From one minute on, leftover milliseconds are
    // truncated, not rounded.
    if (ms < 1000)
        return QString::number(std::max<qint64>(0, ms)) + QStringLiteral(" ms");
    if (ms < 60'000)
        return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
    const qint64 seconds = ms / 1000;
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds / 60 % 60);
}

void StatisticsWindow::refresh()
{
    // One snapshot feeds the table, labels and charts, so they agree with each other.
    const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
    for (int row = 0; row < m_table->rowCount(); ++row) {
        // Row 0 is the total and row r shows operation r - 1, the inverse of rowOf.
        const OperationCounts &counts = row == TotalRow ? snapshot.total : snapshot.operations[size_t(row - 1)];
        const auto values = cells(counts);
        for (int column = 0; column < int(values.size()); ++column)
            m_table->item(row, column)->setText(QString::number(values[size_t(column)]));
    }
    m_balance->setText(balanceText(snapshot.total));
    const LatencyStats::Summary &latency = snapshot.latency;
    m_latency->setText(
        latency.count == 0
            ? QStringLiteral("Round trip: no replies yet")
            : QStringLiteral("Round trip, all %1 replies: min %2, median %3, 90th %4, 95th percentile %5, "
                             "99th %6, 99.9th %7, max %8")
                  .arg(latency.count)
                  .arg(LatencyStats::duration(latency.minNs), LatencyStats::duration(latency.medianNs),
                       LatencyStats::duration(latency.p90Ns), LatencyStats::duration(latency.p95Ns),
                       LatencyStats::duration(latency.p99Ns), LatencyStats::duration(latency.p999Ns),
                       LatencyStats::duration(latency.maxNs)));
    m_late->setText(QStringLiteral("Late replies (after a cancel or time-out, dropped): %1").arg(snapshot.total.late));
    m_undelivered->setText(snapshot.lastUndelivered.isEmpty()
                               ? QString()
                               : QStringLiteral("Last undelivered reply: ") + snapshot.lastUndelivered);
    m_histogram->setCounts(snapshot.histogram);
    // The full series is passed; LatencyOverTime trims it to the seconds it shows.
    m_overTime->setSeries(snapshot.series);
    // The outstanding list comes from its own call to GatewayStatistics, not from this snapshot.
    refreshOutstanding();
}

void StatisticsWindow::refreshOutstanding()
{
    const QList<GatewayStatistics::OutstandingRequest> requests = GatewayStatistics::instance().outstandingRequests();
    // The operator's selection is kept by identifier across refreshes.
    QSet<QString> selected;
    // IDs are read from column 0 before the rebuild, because row positions change as requests
    // finish and new ones arrive.
    for (const QModelIndex &index : m_outstanding->selectionModel()->selectedRows())
        selected.insert(m_outstanding->item(index.row(), 0)->text());

    // At most MaxListedRequests rows are listed, while the caption gives the full count: 1500
    // requests read "Outstanding no-wait requests: 1500 (the oldest 1000 listed)".
    const int shown = int(std::min<qsizetype>(requests.size(), MaxListedRequests));
    m_outstandingCaption->setText(
        requests.size() > shown
            ? QStringLiteral("Outstanding no-wait requests: %1 (the oldest %2 listed)").arg(requests.size()).arg(shown)
            : QStringLiteral("Outstanding no-wait requests: %1").arg(requests.size()));
    // Blocks itemSelectionChanged while the rows are cleared and rebuilt; the Cancel button is set
    // once at the end instead.
    const QSignalBlocker blocker(m_outstanding);
    m_outstanding->clearSelection();
    // Rows that remain keep their items, so items are created only for new rows and reused
    // otherwise.
    m_outstanding->setRowCount(shown);
    for (int row = 0; row < shown; ++row) {
        const GatewayStatistics::OutstandingRequest &request = requests.at(row);
        const QString texts[] = {request.id, operationName(request.operation),
                                 request.qdxName.isEmpty() ? QStringLiteral("(default)") : request.qdxName,
                                 age(request.ageMs)};
        for (int column = 0; column < int(std::size(texts)); ++column) {
            QTableWidgetItem *item = m_outstanding->item(row, column);
            // A row added by setRowCount has no items until they are created here.
            if (!item) {
                item = readOnlyItem(Qt::ItemIsSelectable);
                m_outstanding->setItem(row, column, item);
            }
            item->setText(texts[column]);
        }
    }
    // Reselects each listed row whose ID was selected before. ClearAndSelect replaces the
    // selection, so requests that have finished simply drop out of it.
    if (!selected.isEmpty()) {
        QItemSelection selection;
        for (int row = 0; row < shown; ++row) {
            if (selected.contains(m_outstanding->item(row, 0)->text()))
                selection.select(m_outstanding->model()->index(row, 0),
                                 m_outstanding->model()->index(row, m_outstanding->columnCount() - 1));
        }
        m_outstanding->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    // Set directly because the blocked signal did not update the button.
    m_cancel->setEnabled(!m_outstanding->selectionModel()->selectedRows().isEmpty());
}

void StatisticsWindow::cancelSelected()
{
    QStringList ids;
    // Collects the request ID from column 0 of each selected row.
    for (const QModelIndex &index : m_outstanding->selectionModel()->selectedRows())
        ids.append(m_outstanding->item(index.row(), 0)->text());
    if (ids.isEmpty())
        return;
    // Cancels by ID, then clears the selection and rebuilds the table right away instead of
    // waiting for the next timer tick.
    GatewayStatistics::instance().cancelOutstanding(ids);
    m_outstanding->clearSelection();
    refresh();
}

RunReport StatisticsWindow::currentReport()
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    const GatewayStatistics::Snapshot snapshot = statistics.snapshot();
    RunReport report;
    report.title = QStringLiteral("QDX Gateway Statistics");
    // startedAt is the moment the report is made, not the start of counting.
    report.startedAt = QDateTime::currentDateTimeUtc();
    const OperationCounts &total = snapshot.total;
    // scheduled equals sent, since sends from the console are not scheduled.
    report.scheduled = report.sent = total.sent;
    report.replied = total.replies;
    report.timedOut = total.timeouts;
    report.cancelled = total.cancels;
    report.failed = total.failures;
    report.outstanding = total.outstanding;
    report.lateReplies = total.late;
    // Sends from the console are not scheduled: their response time is their round trip.
    report.service = statistics.latencyHistogram();
    report.response = report.service;
    report.series = snapshot.series;
    if (!report.series.isEmpty())
        report.elapsedNs = (report.series.last().second - report.series.first().second + 1) * 1'000'000'000;
    report.parameters.append({QStringLiteral("source"), QStringLiteral("the gateway library in this program")});
    report.parameters.append({QStringLiteral("outstanding"), QString::number(total.outstanding)});
    report.parameters.append({QStringLiteral("undelivered"), QString::number(total.undelivered)});
    report.parameters.append({QStringLiteral("series"),
                              QStringLiteral("per second, the most recent %1 s").arg(LatencyStats::SeriesSeconds)});
    // Only operations that sent at least once are listed among the parameters.
    for (int i = 0; i < GatewayOperationCount; ++i) {
        const OperationCounts &counts = snapshot.operations[size_t(i)];
        if (counts.sent > 0)
            report.parameters.append({operationName(GatewayOperation(i)), QStringLiteral("%1 sent").arg(counts.sent)});
    }
    return report;
}

bool StatisticsWindow::exportReport(const QString &base, QString *error)
{
    const RunReport report = currentReport();
    // JSON is written first, then HTML. The first failure stops the loop and returns its problem,
    // so a failed HTML write can leave the JSON file in place.
    for (const QString &kind : {QStringLiteral("json"), QStringLiteral("html")}) {
        QString problem;
        if (!RunReports::write(kind, base + u'.' + kind, report, problem)) {
            // error may be null when the caller wants only the result.
            if (error)
                *error = problem;
            return false;
        }
    }
    return true;
}

void StatisticsWindow::exportClicked()
{
    QString base = QFileDialog::getSaveFileName(this, QStringLiteral("Export Report"), QStringLiteral("gateway-report"),
                                                QStringLiteral("Reports (*.json *.html)"));
    // An empty name means the dialog was cancelled, and nothing is written.
    if (base.isEmpty())
        return;
    // A name ending in .json or .html loses that 5-character suffix, so choosing "run.html" writes
    // run.json and run.html, not run.html.json.
    if (base.endsWith(QLatin1String(".json")) || base.endsWith(QLatin1String(".html")))
        base.chop(5);
    QString error;
    if (!exportReport(base, &error))
        QMessageBox::warning(this, QStringLiteral("Export Report"), error);
}
