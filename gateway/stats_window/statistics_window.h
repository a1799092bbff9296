#pragma once

#include "gateway/stats/gateway_statistics.h"
#include "reports/run_report.h"

#include <QList>
#include <QRect>
#include <QWidget>

#include <array>

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

// Bars of the latency histogram, drawn with QPainter.
class LatencyHistogram final : public QWidget
{
    Q_OBJECT
public:
    explicit LatencyHistogram(QWidget *parent = nullptr);
    void setCounts(const std::array<qint64, LatencyStats::BucketCount> &counts);
    const std::array<qint64, LatencyStats::BucketCount> &counts() const { return m_counts; }
    QSize sizeHint() const override;

    // A text drawn on the histogram and where.
    struct Label
    {
        QRect rect;
        QString text;
    };
    // The axis labels at the widget's present size and font. When they do not fit side by side they
    // are staggered on two lines, and past that only every n-th is drawn, so none runs into another.
    QList<Label> axisLabels() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect barArea() const;

    std::array<qint64, LatencyStats::BucketCount> m_counts{};
};

// p50, p90 and p99 of the round trip per second over the last minutes, drawn with QPainter.
class LatencyOverTime final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ShownSeconds = 300;

    explicit LatencyOverTime(QWidget *parent = nullptr);
    void setSeries(const QList<RunSecond> &series);
    const QList<RunSecond> &series() const { return m_series; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<RunSecond> m_series;
};

// The library's one statistics window: non-modal, refreshed while it is open, closed by the user.
// Counts per operation with their total first, the balance, latency, late replies, and the no-wait
// requests still waiting for their replies, which the operator may cancel from here.
class StatisticsWindow final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int RefreshMs = 500;
    // Rows of the outstanding table; more are counted but not listed.
    static constexpr int MaxListedRequests = 1000;

    // Makes GatewayStats::Statistics show this window in this program (the library links no widgets).
    static void install();
    // Shows the window, creating it on first use; a second call raises the one already open.
    static StatisticsWindow *showWindow();
    // The open window, if any.
    static StatisticsWindow *current();

    void refresh();
    // Writes BASE.json and BASE.html (the run report of everything counted so far); false with
    // `error` when one cannot be written.
    bool exportReport(const QString &base, QString *error);
    // The report as it stands, in the shape qdx writes.
    static RunReport currentReport();

    // Row of an operation in the counts table; the total is row 0.
    static int rowOf(GatewayOperation operation) { return int(operation) + 1; }
    static constexpr int TotalRow = 0;

    // "850 ms", "12.4 s", "3 min 5 s", "2 h 10 min"
    static QString age(qint64 ms);

private:
    StatisticsWindow();
    void refreshOutstanding();
    void cancelSelected();
    void exportClicked();

    QTableWidget *m_table;
    QLabel *m_balance;
    QLabel *m_latency;
    QLabel *m_late;
    QLabel *m_undelivered;
    LatencyHistogram *m_histogram;
    LatencyOverTime *m_overTime;
    QPushButton *m_export;
    QLabel *m_outstandingCaption;
    QTableWidget *m_outstanding;
    QPushButton *m_cancel;
    QTimer *m_refreshTimer;
};
