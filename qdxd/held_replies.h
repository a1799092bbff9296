#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <limits>
#include <map>
#include <optional>
#include <vector>

// The delayed replies a qdxd process holds until they are due. Bounded per client and in all, by
// count and by bytes; room is reserved before a reply is made, so a large `!size=` reply is refused
// before it takes any memory. Found by key: a cancel looks only at the replies of its own client
// context, never at the others. Thread-safe; each call holds the lock for its own work only.
class HeldReplies final
{
public:
    struct Limits
    {
        int perClient = 10000;
        qint64 perClientBytes = 64 * 1024 * 1024;
        int total = 100000;
        qint64 totalBytes = 256 * 1024 * 1024;
    };
    enum class Refusal { None, Client, Total };
    struct Reply
    {
        QByteArray subject;
        QByteArray encoded;
        // A `!size=` reply: its text, this many characters, is made when it is due; `encoded` holds
        // the reply without it. Negative: `encoded` is the whole reply.
        int fillSize = -1;
    };

    explicit HeldReplies(Limits limits);

    // Room for one more reply of at most `bytes` for `client`, or why there is none.
    Refusal reserve(const QString &client, qint64 bytes);
    void unreserve(const QString &client, qint64 bytes);
    // Holds a reserved reply until `dueMs` (EmbeddedHost's monotonic clock, in ms), charged at its real
    // size. A reply for the same request of the same client context replaces the one held. True when
    // it is now the first due, so the caller's timer must be set again.
    bool hold(const QString &client, qint64 reservedBytes, const QString &context, const QString &requestId,
              qint64 dueMs, Reply reply);
    // Drops the held replies of a client context: the one with that request identifier, or all of them
    // for an empty identifier. Returns how many.
    int cancel(const QString &context, const QString &requestId);
    // Takes out, due order, at most `max` replies that are due at `nowMs`, and those due after
    // `answerAllAfterMs` (a drain answers early what it would not be there to answer); replies whose
    // text is still to be made stop the batch once they add up to `maxFill` characters. `more` tells
    // whether it stopped at one of these bounds with more due.
    std::vector<Reply> takeDue(qint64 nowMs, int max, qint64 answerAllAfterMs = std::numeric_limits<qint64>::max(),
                               qint64 maxFill = std::numeric_limits<qint64>::max(), bool *more = nullptr);
    std::optional<qint64> nextDue() const;

    qsizetype size() const;
    qint64 bytes() const;
    quint64 refused() const;
    // Held replies looked at by cancels so far: each cancel looks at its own context's replies only.
    quint64 cancelVisits() const;
    const Limits &limits() const { return m_limits; }

    // What a held reply costs beyond its reply subject and encoded bytes (its keys and bookkeeping).
    static constexpr qint64 EntryOverhead = 512;

private:
    using Due = std::pair<qint64, quint64>; // due time, then arrival: one order for equal times
    struct Entry
    {
        QString client;
        QString context;
        QString requestId;
        qint64 bytes = 0;
        Reply reply;
    };
    struct Usage
    {
        int count = 0;
        qint64 bytes = 0;
    };

    void charge(const QString &client, int count, qint64 bytes);
    void eraseLocked(std::map<Due, Entry>::iterator it);

    const Limits m_limits;
    mutable QMutex m_mutex;
    std::map<Due, Entry> m_byDue;
    QHash<QString, QHash<QString, Due>> m_byContext; // context -> request id -> its entry
    QHash<QString, Usage> m_usage;                   // per client, reservations included
    Usage m_total;
    quint64 m_arrivals = 0;
    quint64 m_refused = 0;
    quint64 m_cancelVisits = 0;
};
