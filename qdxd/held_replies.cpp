/*
 * Holds delayed replies in a map ordered by due time then arrival, indexed again by client context
 * and request identifier, with counts of replies and bytes per client and in all. A reply is
 * reserved, then either held at its real size or unreserved; takeDue() and cancel() remove entries
 * through eraseLocked(), which keeps both indexes and the counts in step, all under one mutex.
 */
#include "qdxd/held_replies.h"

#include <QMutexLocker>

HeldReplies::HeldReplies(Limits limits)
    : m_limits(limits)
{
}

void HeldReplies::charge(const QString &client, int count, qint64 bytes)
{
    // operator[] adds an empty Usage for a new client; the entry goes again once its count falls
    // to zero, so m_usage keeps only clients with something reserved or held.
    Usage &usage = m_usage[client];
    usage.count += count;
    usage.bytes += bytes;
    m_total.count += count;
    m_total.bytes += bytes;
    if (usage.count <= 0)
        m_usage.remove(client);
}

HeldReplies::Refusal HeldReplies::reserve(const QString &client, qint64 bytes)
{
    const QMutexLocker lock(&m_mutex);
    const Usage usage = m_usage.value(client);
    Refusal refusal = Refusal::None;
    // The client's bounds are tested first: a client already at perClient replies is told Client
    // even when the total is full too.
    if (usage.count + 1 > m_limits.perClient || usage.bytes + bytes > m_limits.perClientBytes)
        refusal = Refusal::Client;
    else if (m_total.count + 1 > m_limits.total || m_total.bytes + bytes > m_limits.totalBytes)
        refusal = Refusal::Total;
    if (refusal != Refusal::None) {
        ++m_refused;
        return refusal;
    }
    charge(client, 1, bytes);
    return Refusal::None;
}

void HeldReplies::unreserve(const QString &client, qint64 bytes)
{
    const QMutexLocker lock(&m_mutex);
    charge(client, -1, -bytes);
}

void HeldReplies::eraseLocked(std::map<Due, Entry>::iterator it)
{
    const Entry &entry = it->second;
    charge(entry.client, -1, -entry.bytes);
    auto context = m_byContext.find(entry.context);
    if (context != m_byContext.end()) {
        context->remove(entry.requestId);
        if (context->isEmpty())
            m_byContext.erase(context);
    }
    m_byDue.erase(it);
}

bool HeldReplies::hold(const QString &client, qint64 reservedBytes, const QString &context, const QString &requestId,
                       qint64 dueMs, Reply reply)
{
    // QString sizes count UTF-16 units, two bytes each: subject 20, encoded 100 and keys of 10, 8
    // and 6 characters cost 20 + 100 + 48 + 512 = 680.
    const qint64 bytes = reply.subject.size() + reply.encoded.size()
                         + 2 * (client.size() + context.size() + requestId.size()) + EntryOverhead;
    const QMutexLocker lock(&m_mutex);
    // The count stays, as reserve() added it; only the bytes move from the reserved to the real
    // size.
    charge(client, 0, bytes - reservedBytes);
    QHash<QString, Due> &requests = m_byContext[context];
    const auto same = requests.constFind(requestId);
    if (same != requests.cend()) {
        const auto old = m_byDue.find(same.value());
        requests.erase(same);
        if (old != m_byDue.end()) {
            charge(old->second.client, -1, -old->second.bytes);
            m_byDue.erase(old);
        }
    }
    const Due due{dueMs, ++m_arrivals};
    requests.insert(requestId, due);
    m_byDue.emplace(due, Entry{client, context, requestId, bytes, std::move(reply)});
    return m_byDue.begin()->first == due;
}

int HeldReplies::cancel(const QString &context, const QString &requestId)
{
    const QMutexLocker lock(&m_mutex);
    const auto found = m_byContext.constFind(context);
    if (found == m_byContext.cend())
        return 0;
    QList<Due> dues;
    if (requestId.isEmpty()) {
        dues = found->values();
    } else if (const auto one = found->constFind(requestId); one != found->cend()) {
        dues.append(one.value());
    }
    int dropped = 0;
    // dues is a copy, since eraseLocked() edits, and may remove, the context's hash it was read
    // from.
    for (const Due &due : std::as_const(dues)) {
        ++m_cancelVisits;
        const auto it = m_byDue.find(due);
        if (it != m_byDue.end()) {
            eraseLocked(it);
            ++dropped;
        }
    }
    return dropped;
}

std::vector<HeldReplies::Reply> HeldReplies::takeDue(qint64 nowMs, int max, qint64 answerAllAfterMs, qint64 maxFill,
                                                     bool *more)
{
    std::vector<Reply> due;
    qint64 filled = 0;
    if (more)
        *more = false;
    const QMutexLocker lock(&m_mutex);
    while (!m_byDue.empty()) {
        auto it = m_byDue.begin();
        // Not due yet: the latest entry is looked at instead, and taken when due after
        // answerAllAfterMs. With now 1000, bound 5000 and entries at 2000 and 9000, 9000 goes out
        // and the loop then stops at 2000.
        if (it->first.first > nowMs) {
            it = std::prev(m_byDue.end());
            if (it->first.first <= answerAllAfterMs)
                break;
        }
        const qint64 fill = std::max(0, it->second.reply.fillSize);
        // filled > 0 lets a first reply whose fill alone exceeds maxFill still go out by itself.
        if (int(due.size()) >= max || (filled > 0 && filled + fill > maxFill)) {
            if (more)
                *more = true;
            break;
        }
        filled += fill;
        due.push_back(std::move(it->second.reply));
        eraseLocked(it);
    }
    return due;
}

std::optional<qint64> HeldReplies::nextDue() const
{
    const QMutexLocker lock(&m_mutex);
    if (m_byDue.empty())
        return std::nullopt;
    return m_byDue.begin()->first.first;
}

qsizetype HeldReplies::size() const
{
    const QMutexLocker lock(&m_mutex);
    return qsizetype(m_byDue.size());
}

qint64 HeldReplies::bytes() const
{
    const QMutexLocker lock(&m_mutex);
    return m_total.bytes;
}

quint64 HeldReplies::refused() const
{
    const QMutexLocker lock(&m_mutex);
    return m_refused;
}

quint64 HeldReplies::cancelVisits() const
{
    const QMutexLocker lock(&m_mutex);
    return m_cancelVisits;
}
