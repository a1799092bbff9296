#pragma once

#include "gateway/nats/nats_handles.h"

#include <QByteArray>
#include <QByteArrayList>

#include <atomic>

class CaptureRecorder;
struct Handling;
namespace Nats {
class CoalescingPublisher;
class EventThread;
} // namespace Nats
namespace Wire {
struct Message;
}

// Every reply's way out of the service: only to a literal subject under a reply prefix, never into
// this process's own inboxes, and on the connection that suits the thread sending it (the request
// thread's turn, a burst's coalesced write, or at once). A refusal is counted for its gateway, and
// the reply finishes the capture record of its request.
class ReplyOutlet final
{
public:
    struct Settings
    {
        QByteArrayList replyPrefixes;
        // The inboxes of this process's own connections (`_INBOX.<random>`): never a client's reply
        // subject, so no client can have qdxd answer into its backend replies or its store calls.
        QByteArray ownInbox;
    };

    // `connection` sends replies at once, `bulk` those of a burst; the request thread sends its own
    // on `requestConnection`.
    ReplyOutlet(Settings settings, natsConnection *connection, Nats::CoalescingPublisher *bulk,
                const Nats::EventThread *requestThread, natsConnection *requestConnection, CaptureRecorder *capture);
    ReplyOutlet(const ReplyOutlet &) = delete;
    ReplyOutlet &operator=(const ReplyOutlet &) = delete;

    void publish(const Handling &handling, const char *replyTo, const Wire::Message &reply);
    // Whether a reply may go to `subject`; one that may not is dropped with noteDropped().
    bool allowed(const char *subject) const;
    void noteDropped(const char *subject);
    // Replies dropped so far: their subject was outside the reply prefixes.
    quint64 dropped() const { return m_dropped; }

private:
    const Settings m_settings;
    natsConnection *const m_connection;
    Nats::CoalescingPublisher *const m_bulk;
    const Nats::EventThread *const m_requestThread;
    natsConnection *const m_requestConnection;
    CaptureRecorder *const m_capture;
    std::atomic<quint64> m_dropped{0};
};
