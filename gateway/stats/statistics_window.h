#pragma once

#include "gateway_statistics.h"

#include <QWidget>

#include <array>

class QLabel;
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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::array<qint64, LatencyStats::BucketCount> m_counts{};
};

// The library's one statistics window: non-modal, refreshed while it is open, closed by the user.
class StatisticsWindow final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int RefreshMs = 500;

    // Shows the window, creating it on first use; a second call raises the one already open.
    static StatisticsWindow *showWindow();
    // The open window, if any.
    static StatisticsWindow *current();

    void refresh();

private:
    StatisticsWindow();

    QTableWidget *m_table;
    QLabel *m_balance;
    QLabel *m_latency;
    QLabel *m_undelivered;
    LatencyHistogram *m_histogram;
    QTimer *m_refreshTimer;
};
