#pragma once

#include <QList>
#include <QString>

#include <optional>

// When the requests of an open-model run are due, whatever the replies do: a constant rate, or
// stages that ramp the rate linearly from where the previous stage ended (the first from 0) to their
// own rate over their duration. Request k is due when the schedule's running count reaches k.
class ArrivalSchedule final
{
public:
    struct Stage
    {
        qint64 durationMs = 0;
        double rate = 0; // requests per second reached at the stage's end
    };

    // `rate` per second from the start, for `durationMs` or without end.
    static ArrivalSchedule constant(double rate, std::optional<qint64> durationMs);
    static ArrivalSchedule ramps(const QList<Stage> &stages);
    // "10s:100,30s:2000,10s:0" (a rate may carry "/s"); nothing and `error` set when it does not read.
    static std::optional<QList<Stage>> parseStages(const QString &text, QString &error);

    // Nanoseconds from the start at which request `index` is due; nothing once the schedule has
    // ended before it. Cheapest when asked in rising order.
    std::optional<qint64> dueNs(qint64 index);
    // The schedule's length; nothing for one without end.
    std::optional<qint64> lengthNs() const;
    // How many requests it calls for in all; nothing for one without end.
    std::optional<qint64> total() const;

private:
    struct Segment
    {
        double startS = 0;
        double lengthS = 0; // < 0: without end
        double fromRate = 0;
        double toRate = 0;
        double countBefore = 0;
        double count() const { return lengthS < 0 ? -1 : (fromRate + toRate) / 2 * lengthS; }
    };
    QList<Segment> m_segments;
    qsizetype m_cursor = 0;
};
