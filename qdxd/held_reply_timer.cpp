#include "qdxd/held_reply_timer.h"

#include "qdxd/service_helpers.h"

#include "gateway/host/host_reply.h"

#include <QTimer>

#include <limits>

using namespace QdxdHelpers;

namespace {
constexpr int HeldBatch = 5000; // held replies sent per turn of the event loop
// Characters of `!size=` texts made per turn: a turn that makes many large replies at once neither
// holds the event loop for long nor all their texts in memory at the same time.
constexpr qint64 FillPerTurn = 16 * 1024 * 1024;
} // namespace

HeldReplyTimer::HeldReplyTimer(HeldReplies::Limits limits, const Nats::Connection &connection, QObject *parent)
    : QObject(parent)
    , m_held(limits)
    , m_connection(connection)
    , m_timer(new QTimer(this))
{
    m_timer->setObjectName(QStringLiteral("heldRepliesTimer"));
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &HeldReplyTimer::answerDue);
}

void HeldReplyTimer::held(bool first)
{
    if (first || m_draining)
        QMetaObject::invokeMethod(this, &HeldReplyTimer::answerDue, Qt::QueuedConnection);
}

int HeldReplyTimer::cancel(const QString &context, const QString &requestId)
{
    const int dropped = m_held.cancel(context, requestId);
    if (dropped && m_draining)
        QMetaObject::invokeMethod(this, &HeldReplyTimer::drainMayBeDone, Qt::QueuedConnection);
    return dropped;
}

void HeldReplyTimer::startDrain(qint64 endMs)
{
    m_draining = true;
    m_drainEndMs = endMs;
}

void HeldReplyTimer::endDrain()
{
    m_draining = false;
}

void HeldReplyTimer::answerAllNow()
{
    m_drainEndMs = std::numeric_limits<qint64>::min();
    answerDue();
}

void HeldReplyTimer::answerDue()
{
    const qint64 now = nowMs();
    bool more = false;
    std::vector<HeldReplies::Reply> due = m_held.takeDue(
        now, HeldBatch, m_draining ? m_drainEndMs : std::numeric_limits<qint64>::max(), FillPerTurn, &more);
    for (HeldReplies::Reply &reply : due) {
        if (reply.fillSize >= 0) {
            std::optional<Wire::Message> made = Wire::decode(reply.encoded).message;
            if (!made)
                continue; // encoded here a moment ago: cannot happen
            made->text = HostReply::filler(reply.fillSize);
            reply.encoded = Wire::encode(*made);
        }
        const natsStatus status = natsConnection_Publish(m_connection.get(), reply.subject.constData(),
                                                         reply.encoded.constData(), int(reply.encoded.size()));
        reply.encoded = QByteArray(); // a large text goes before the next is made
        if (status != NATS_OK)
            qCDebug(lcService) << "delayed reply not sent:" << Nats::errorText(status);
    }
    if (more) {
        m_timer->start(0); // more are due: after the events waiting meanwhile
        return;
    }
    const std::optional<qint64> next = m_held.nextDue();
    if (!next) {
        m_timer->stop();
        Q_EMIT drainMayBeDone();
        return;
    }
    m_timer->start(int(qBound(qint64(0), *next - now, qint64(std::numeric_limits<int>::max()))));
}
