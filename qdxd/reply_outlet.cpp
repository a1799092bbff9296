#include "qdxd/reply_outlet.h"

#include "qdxd/capture_recorder.h"
#include "qdxd/gateway_counters.h"
#include "qdxd/handling.h"
#include "qdxd/service_helpers.h"

#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_publisher.h"

#include <QScopeGuard>

namespace {
constexpr qsizetype MaxReplySubject = 1024;
} // namespace

ReplyOutlet::ReplyOutlet(Settings settings, natsConnection *connection, Nats::CoalescingPublisher *bulk,
                         const Nats::EventThread *requestThread, natsConnection *requestConnection,
                         CaptureRecorder *capture)
    : m_settings(std::move(settings))
    , m_connection(connection)
    , m_bulk(bulk)
    , m_requestThread(requestThread)
    , m_requestConnection(requestConnection)
    , m_capture(capture)
{
}

bool ReplyOutlet::allowed(const char *subject) const
{
    const QByteArrayView text(subject ? subject : "");
    if (text.isEmpty() || text.size() > MaxReplySubject)
        return false;
    // One literal subject: no blanks or control characters, no empty token, no wildcard token.
    qsizetype tokenStart = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            const QByteArrayView token = text.sliced(tokenStart, i - tokenStart);
            if (token.isEmpty() || token == "*" || token == ">")
                return false;
            tokenStart = i + 1;
        } else if (uchar(text[i]) <= 32 || uchar(text[i]) == 127) {
            return false;
        }
    }
    const QByteArray &ownInbox = m_settings.ownInbox;
    if (!ownInbox.isEmpty() && text.size() > ownInbox.size() && text.startsWith(ownInbox)
        && text[ownInbox.size()] == '.')
        return false; // this process's own inboxes
    for (const QByteArray &prefix : m_settings.replyPrefixes) {
        if (text.size() > prefix.size() && text.startsWith(prefix))
            return true;
    }
    return false;
}

void ReplyOutlet::noteDropped(const char *subject)
{
    const quint64 dropped = ++m_dropped;
    // The first, then every tenfold: a flood cannot flood the journal. The subject is no secret, but
    // it is the sender's text: shown shortened, control characters as '?'.
    if (dropped == 1 || dropped == 10 || dropped == 100 || dropped % 1000 == 0)
        qCWarning(lcService).noquote() << "reply to" << GatewayStatus::shown(QString::fromUtf8(subject ? subject : ""))
                                       << "dropped: not an inbox subject (" << dropped << "dropped so far)";
}

void ReplyOutlet::publish(const Handling &handling, const char *replyTo, const Wire::Message &reply)
{
    if (reply.status != 0 && handling.counters)
        handling.counters->failed(reply);
    // Recorded once the reply is on its way (or dropped): the record waits, the reply never.
    const auto recorded = qScopeGuard([&] {
        if (m_capture && handling.capture)
            m_capture->finish(handling.capture, &reply);
    });
    if (!replyTo || !*replyTo)
        return;
    if (!allowed(replyTo)) {
        noteDropped(replyTo);
        return;
    }
    const QByteArray encoded = Wire::encode(reply);
    // On the request thread a reply joins the turn's one write. Elsewhere (backend answers, the
    // session store's thread) the last of a burst, and a lone reply, go out at once; the replies
    // before it collect, and the router writes them after the burst's last (afterReplies).
    natsStatus status = NATS_OK;
    if (m_requestThread && m_requestThread->isCurrent())
        status = natsConnection_Publish(m_requestConnection, replyTo, encoded.constData(), int(encoded.size()));
    else if (handling.moreWaiting && m_bulk)
        status = m_bulk->publish(replyTo, nullptr, encoded.constData(), int(encoded.size()),
                                 Nats::CoalescingPublisher::Write::Held);
    else
        status = natsConnection_Publish(m_connection, replyTo, encoded.constData(), int(encoded.size()));
    if (status != NATS_OK)
        qCWarning(lcService) << "reply to" << replyTo << "not sent:" << Nats::errorText(status);
}
