#include "gateway/stats_window/statistics_window.h"

#include "gateway/stats/statistics_window_hook.h"

#include <QHeaderView>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QItemSelection>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSet>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {
QPointer<StatisticsWindow> openWindow;

const QStringList Columns = {QStringLiteral("Sent"),     QStringLiteral("Replies"),     QStringLiteral("Time-outs"),
                             QStringLiteral("Cancels"),  QStringLiteral("Failures"),    QStringLiteral("Outstanding"),
                             QStringLiteral("Undelivered"), QStringLiteral("Late")};

const QStringList OutstandingColumns = {QStringLiteral("Request ID"), QStringLiteral("Operation"),
                                        QStringLiteral("QDX Name"), QStringLiteral("Age")};

std::array<qint64, 8> cells(const OperationCounts &counts)
{
    return {counts.sent,     counts.replies,     counts.timeouts,    counts.cancels,
            counts.failures, counts.outstanding, counts.undelivered, counts.late};
}

// Shown, not edited, and never holding the keyboard focus.
QTableWidgetItem *readOnlyItem(Qt::ItemFlags extra = {})
{
    auto *item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsEnabled | extra);
    return item;
}

// A count over a bar in as few characters as reads well: 999, 12.3k, 4.5M.
QString compactCount(qint64 count)
{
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
    const int line = fontMetrics().height() + 4;
    // Room for a count line above the bars and two label lines below.
    return rect().adjusted(8, line, -8, -2 * line);
}

QList<LatencyHistogram::Label> LatencyHistogram::axisLabels() const
{
    QList<Label> labels;
    const QRect area = barArea();
    const int slot = area.width() / LatencyStats::BucketCount;
    if (slot <= 0)
        return labels;
    const QFontMetrics metrics = fontMetrics();
    const int line = metrics.height() + 4;
    int widest = 0;
    for (int i = 0; i < LatencyStats::BucketCount; ++i)
        widest = std::max(widest, metrics.horizontalAdvance(LatencyStats::bucketLabel(i)));
    // One line when each label fits its own slot, two staggered lines when it fits two slots, and
    // beyond that every n-th label only.
    const int gap = 6;
    const int lines = widest + gap <= slot ? 1 : 2;
    int every = 1;
    while (lines == 2 && widest + gap > 2 * slot * every && every < LatencyStats::BucketCount)
        ++every;
    int index = 0;
    for (int i = 0; i < LatencyStats::BucketCount; i += every, ++index) {
        const QString text = LatencyStats::bucketLabel(i);
        const int width = metrics.horizontalAdvance(text);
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
    const QFontMetrics metrics = painter.fontMetrics();
    const int labelHeight = metrics.height() + 4;
    const QRect area = barArea();
    if (area.width() <= 0 || area.height() <= 0)
        return;
    const qint64 highest = std::max<qint64>(1, *std::max_element(m_counts.begin(), m_counts.end()));
    const int slot = area.width() / LatencyStats::BucketCount;
    painter.setPen(palette().text().color());
    for (int i = 0; i < LatencyStats::BucketCount; ++i) {
        const qint64 count = m_counts[size_t(i)];
        const int height = int(double(area.height()) * double(count) / double(highest));
        const QRect bar(area.left() + i * slot + 2, area.bottom() - height, std::max(1, slot - 4), height);
        painter.fillRect(bar, palette().highlight());
        if (count > 0) {
            const QRect above(area.left() + i * slot, bar.top() - labelHeight, slot, labelHeight);
            painter.drawText(above, Qt::AlignHCenter | Qt::AlignBottom, compactCount(count));
        }
    }
    for (const Label &label : axisLabels())
        painter.drawText(label.rect, Qt::AlignCenter, label.text);
}

StatisticsWindow::StatisticsWindow()
    : QWidget(nullptr, Qt::Window)
    , m_table(new QTableWidget(GatewayOperationCount + 1, int(Columns.size()), this))
    , m_balance(new QLabel(this))
    , m_latency(new QLabel(this))
    , m_late(new QLabel(this))
    , m_undelivered(new QLabel(this))
    , m_histogram(new LatencyHistogram(this))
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
    m_refreshTimer->setObjectName(QStringLiteral("tmrRefresh"));

    m_outstandingCaption->setObjectName(QStringLiteral("lblOutstanding"));
    m_outstanding->setObjectName(QStringLiteral("grdOutstanding"));
    m_outstanding->setHorizontalHeaderLabels(OutstandingColumns);
    m_outstanding->verticalHeader()->setVisible(false);
    m_outstanding->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_outstanding->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_outstanding->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_outstanding->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_cancel->setObjectName(QStringLiteral("cmdCancelSelected"));
    m_cancel->setEnabled(false);
    connect(m_cancel, &QPushButton::clicked, this, &StatisticsWindow::cancelSelected);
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
    layout->addLayout(outstandingRow);
    layout->addWidget(m_outstanding, 2);
    layout->addWidget(m_undelivered);
    layout->addWidget(close, 0, Qt::AlignRight);
    resize(860, 820);

    connect(m_refreshTimer, &QTimer::timeout, this, &StatisticsWindow::refresh);
    m_refreshTimer->start(RefreshMs);
    refresh();
}

void StatisticsWindow::install()
{
    StatisticsWindowHook::install([] { showWindow(); });
}

StatisticsWindow *StatisticsWindow::showWindow()
{
    if (!openWindow)
        openWindow = new StatisticsWindow;
    openWindow->refresh();
    openWindow->show();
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
    const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const OperationCounts &counts = row == TotalRow ? snapshot.total : snapshot.operations[size_t(row - 1)];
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
    if (latency.count > LatencyStats::WindowSize)
        latencyText += QStringLiteral(" (median and percentile of the last %1)").arg(LatencyStats::WindowSize);
    m_latency->setText(latencyText);
    m_late->setText(QStringLiteral("Late replies (after a cancel or time-out, dropped): %1").arg(snapshot.total.late));
    m_undelivered->setText(snapshot.lastUndelivered.isEmpty()
                               ? QString()
                               : QStringLiteral("Last undelivered reply: ") + snapshot.lastUndelivered);
    m_histogram->setCounts(snapshot.histogram);
    refreshOutstanding();
}

void StatisticsWindow::refreshOutstanding()
{
    const QList<GatewayStatistics::OutstandingRequest> requests = GatewayStatistics::instance().outstandingRequests();
    // The operator's selection is kept by identifier across refreshes.
    QSet<QString> selected;
    for (const QModelIndex &index : m_outstanding->selectionModel()->selectedRows())
        selected.insert(m_outstanding->item(index.row(), 0)->text());

    const int shown = int(std::min<qsizetype>(requests.size(), MaxListedRequests));
    m_outstandingCaption->setText(
        requests.size() > shown
            ? QStringLiteral("Outstanding no-wait requests: %1 (the oldest %2 listed)").arg(requests.size()).arg(shown)
            : QStringLiteral("Outstanding no-wait requests: %1").arg(requests.size()));
    const QSignalBlocker blocker(m_outstanding);
    m_outstanding->clearSelection();
    m_outstanding->setRowCount(shown);
    for (int row = 0; row < shown; ++row) {
        const GatewayStatistics::OutstandingRequest &request = requests.at(row);
        const QString texts[] = {request.id, operationName(request.operation),
                                 request.qdxName.isEmpty() ? QStringLiteral("(default)") : request.qdxName,
                                 age(request.ageMs)};
        for (int column = 0; column < int(std::size(texts)); ++column) {
            QTableWidgetItem *item = m_outstanding->item(row, column);
            if (!item) {
                item = readOnlyItem(Qt::ItemIsSelectable);
                m_outstanding->setItem(row, column, item);
            }
            item->setText(texts[column]);
        }
    }
    if (!selected.isEmpty()) {
        QItemSelection selection;
        for (int row = 0; row < shown; ++row) {
            if (selected.contains(m_outstanding->item(row, 0)->text()))
                selection.select(m_outstanding->model()->index(row, 0),
                                 m_outstanding->model()->index(row, m_outstanding->columnCount() - 1));
        }
        m_outstanding->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    m_cancel->setEnabled(!m_outstanding->selectionModel()->selectedRows().isEmpty());
}

void StatisticsWindow::cancelSelected()
{
    QStringList ids;
    for (const QModelIndex &index : m_outstanding->selectionModel()->selectedRows())
        ids.append(m_outstanding->item(index.row(), 0)->text());
    if (ids.isEmpty())
        return;
    GatewayStatistics::instance().cancelOutstanding(ids);
    m_outstanding->clearSelection();
    refresh();
}
