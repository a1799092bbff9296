/*
 * Turns a rate plan into the times at which open-model requests fall due. constant and ramps build
 * a list of segments, each holding its start, length, start and end rate, and the count of
 * requests due before it. dueNs inverts that running count to find when request k is due.
 * parseStages reads the text form that ramps takes. dueNs keeps a cursor into the segments between
 * calls, while lengthNs and total just sum the segments and give nothing when a segment has no
 * end.
 */
#include "qdx/arrival_schedule.h"

#include "qdx/commands/command_line.h"

#include <cmath>

ArrivalSchedule ArrivalSchedule::constant(double rate, std::optional<qint64> durationMs)
{
    ArrivalSchedule schedule;
    Segment segment;
    // A missing duration makes lengthS -1, so count() gives -1; dueNs then never skips this
    // segment, and lengthNs and total give nothing.
    segment.lengthS = durationMs ? double(*durationMs) / 1e3 : -1;
    segment.fromRate = segment.toRate = rate;
    schedule.m_segments.append(segment);
    return schedule;
}

ArrivalSchedule ArrivalSchedule::ramps(const QList<Stage> &stages)
{
    ArrivalSchedule schedule;
    // Each stage ramps from the rate the previous one ended at, so rate carries over. start and
    // count accumulate, so each segment knows when it begins and how many requests precede it.
    // Example: 10s:100 then 30s:2000 gives counts 500 and 31500, and the second segment starts at
    // 10 s with countBefore 500.
    double start = 0, count = 0, rate = 0;
    for (const Stage &stage : stages) {
        Segment segment;
        segment.startS = start;
        segment.lengthS = double(stage.durationMs) / 1e3;
        segment.fromRate = rate;
        segment.toRate = stage.rate;
        segment.countBefore = count;
        schedule.m_segments.append(segment);
        start += segment.lengthS;
        count += segment.count();
        rate = stage.rate;
    }
    return schedule;
}

std::optional<QList<ArrivalSchedule::Stage>> ArrivalSchedule::parseStages(const QString &text, QString &error)
{
    QList<Stage> stages;
    for (const QString &item : text.split(QLatin1Char(','))) {
        const QStringList parts = item.trimmed().split(QLatin1Char(':'));
        std::optional<qint64> duration;
        // Unless there is exactly one colon, duration stays empty and the item is rejected below.
        if (parts.size() == 2)
            duration = QdxCommands::durationMs(parts[0].trimmed());
        QString rateText = parts.value(1).trimmed();
        if (rateText.endsWith(QLatin1String("/s")))
            rateText.chop(2);
        bool ok = false;
        const double rate = rateText.toDouble(&ok);
        // A duration of zero or less, a rate that does not read, and a rate outside 0..1e7 all
        // give the same error, which quotes the item. Empty text splits into one empty item and
        // fails here.
        if (!duration || *duration <= 0 || !ok || rate < 0 || rate > 1e7 || !std::isfinite(rate)) {
            error = QStringLiteral("--stages wants DURATION:RATE items separated by commas, such as "
                                   "10s:100,30s:2000,10s:0 (rate 0..10000000 per second), not \"%1\"")
                        .arg(item);
            return std::nullopt;
        }
        stages.append({*duration, rate});
    }
    // Checked only after every item parses, so a bad item is reported before an over-long list.
    if (stages.size() > 1000) {
        error = QStringLiteral("--stages takes at most 1000 stages");
        return std::nullopt;
    }
    return stages;
}

std::optional<qint64> ArrivalSchedule::dueNs(qint64 index)
{
    const double n = double(index);
    // An index before the current segment's first request rewinds the cursor to segment 0;
    // otherwise the search resumes where the last call stopped.
    if (m_cursor > 0 && n < m_segments[m_cursor].countBefore)
        m_cursor = 0;
    for (; m_cursor < m_segments.size(); ++m_cursor) {
        const Segment &s = m_segments[m_cursor];
        const double count = s.count();
        // Skips a segment whose whole count lies at or below n; an endless segment, with count -1,
        // is never skipped.
        if (count >= 0 && n >= s.countBefore + count)
            continue;
        const double within = n - s.countBefore;
        // An index at or before this segment's first request is due when the segment begins.
        if (within <= 0)
            return qint64(s.startS * 1e9);
        // Solve from*t + (to - from) * t^2 / (2 * length) = within for t, in the form that keeps its
        // digits when the rate hardly changes.
        const double a = s.lengthS > 0 ? (s.toRate - s.fromRate) / (2 * s.lengthS) : 0;
        // Solves a*t^2 + from*t = within as t = 2*within/(from + root). Example: a ramp from 0 to
        // 100 over 10 s gives a = 5; for request 20, root = sqrt(400) = 20 and t = 40/20 = 2 s,
        // and 5*2^2 = 20. The max with 0 keeps rounding on a falling ramp from taking a negative
        // square root.
        const double root = std::sqrt(std::max(0.0, s.fromRate * s.fromRate + 4 * a * within));
        const double denominator = s.fromRate + root;
        // With from and root both 0, t would divide by zero, so the search moves on to the next
        // segment instead.
        if (!(denominator > 0))
            continue; // a stage held at rate 0 calls for nothing
        const double t = 2 * within / denominator;
        return qint64((s.startS + t) * 1e9);
    }
    // Past the last finite segment, no further request is due.
    return std::nullopt;
}

std::optional<qint64> ArrivalSchedule::lengthNs() const
{
    double length = 0;
    for (const Segment &s : m_segments) {
        // One endless segment makes the whole schedule endless.
        if (s.lengthS < 0)
            return std::nullopt;
        length += s.lengthS;
    }
    return qint64(length * 1e9);
}

std::optional<qint64> ArrivalSchedule::total() const
{
    double count = 0;
    for (const Segment &s : m_segments) {
        if (s.lengthS < 0)
            return std::nullopt;
        count += s.count();
    }
    // The small epsilon keeps a floating sum such as 500.0000000001 from rounding up to 501, while
    // 500.4 still becomes 501.
    return qint64(std::ceil(count - 1e-9));
}
