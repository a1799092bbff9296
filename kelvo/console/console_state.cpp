/*
 * Implements the state the console's parts share: start-up values, the request kind carried from
 * one chosen line to the next, reply and send counters, per-position canned send counts, and
 * gateway objects made on first use. Every counter is raised through
 * ReplyDisplay::bumpCounterByOne, so all of them follow its wrap rule. Failures are reported by
 * throwing GatewayError with a code and message, and no operation changes the state before it
 * throws.
 */
#include "kelvo/console/console_state.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/console/reply_display.h"
#include "requests/line_selection.h"

#include <limits>

ConsoleState::ConsoleState() = default;
ConsoleState::~ConsoleState() = default;

void ConsoleState::recordStartUp(qint32 startTick, qint16 minWidth, qint16 minHeight)
{
    m_StartTick = startTick;
    // The separator is always carriage return plus line feed, whatever the platform.
    m_CrLf = QStringLiteral("\r\n");
    m_MinWidth = minWidth;
    m_MinHeight = minHeight;
}

QSize ConsoleState::minimumSizeRule(const QSize &current, const QSize &minimum, bool minimized)
{
    // A minimized window's size is returned unchanged, even when it is below the minimum.
    if (minimized)
        return current;
    // Each dimension is raised on its own. Example: current 5000x3000 with minimum 6000x2000 gives
    // 6000x3000.
    QSize result = current;
    if (minimum.width() > result.width())
        result.setWidth(minimum.width());
    if (minimum.height() > result.height())
        result.setHeight(minimum.height());
    return result;
}

LineSelectionResult ConsoleState::selectLine(const QString &line)
{
    LineSelectionResult result = selectRequestLine(line, m_RequestKind, m_CharClass);
    // The stored kind is always replaced by the one the selection returns, even when that kind is
    // unchanged.
    m_RequestKind = result.RequestKind;
    return result;
}

void ConsoleState::noteRequestSent()
{
    ReplyDisplay::bumpCounterByOne(m_RequestsSent);
}

void ConsoleState::noteReply(qint16 ReplyStatus, qint16 ReplySubStatus)
{
    ReplyDisplay::bumpCounterByOne(m_RepliesReceived);
    // The reply is counted first; only status 3 with sub-status 19 also raises the time-out count.
    if (ReplyDisplay::isWaitedTimeout(ReplyStatus, ReplySubStatus))
        ReplyDisplay::bumpCounterByOne(m_WaitedTimeouts);
}

void ConsoleState::noteCancelled(qint32 cancelled)
{
    // The total only grows: a count below 0 is no cancellation.
    const qint64 total = qint64(m_RequestsCanceled) + std::max<qint32>(cancelled, 0);
    // The sum is taken in 64 bits so that it cannot wrap before the check. Example: 2147483600
    // plus 100 is 2147483700, which is above the 32-bit maximum, so this throws.
    if (total > std::numeric_limits<qint32>::max())
        throw GatewayError(GatewayErrors::Overflow, QStringLiteral("Overflow"));
    m_RequestsCanceled = qint32(total);
}

qint32 ConsoleState::noteCannedSend(int position)
{
    // The position is checked before the array is indexed; -1 (nothing selected) also throws.
    if (position < 0 || position >= ReplayKeyCount)
        throw GatewayError(GatewayErrors::SubscriptOutOfRange, QStringLiteral("Subscript out of range"));
    qint32 &count = m_ReplayKeys[size_t(position)];
    ReplyDisplay::bumpCounterByOne(count);
    return count;
}

GatewayClient &ConsoleState::gatewayClient()
{
    if (!m_QDXObj)
        m_QDXObj = GatewayFactory::createClient();
    // Covers a factory that returns null; the next call tries the factory again.
    if (!m_QDXObj)
        throw GatewayError(GatewayErrors::ObjectMissing, QStringLiteral("Object variable not set"));
    return *m_QDXObj;
}

GatewayStats &ConsoleState::gatewayStats()
{
    if (!m_QDXStatsObj)
        m_QDXStatsObj = GatewayFactory::createStats();
    if (!m_QDXStatsObj)
        throw GatewayError(GatewayErrors::ObjectMissing, QStringLiteral("Object variable not set"));
    return *m_QDXStatsObj;
}
