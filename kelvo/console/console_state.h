#pragma once

#include <QObject>
#include <QSize>
#include <QString>

#include <array>
#include <memory>

#include "requests/char_class_table.h"

class GatewayClient;
class GatewayStats;
struct LineSelectionResult;

// Animation state of the activity indicator; all zero at start and never reset.
struct SweeperState
{
    qint16 ColorIndex = 0;
    qint16 NewRevolution = 0; // flag, true = -1
    qint16 FrameIndex = 0;
    qint32 LastFrameTick = 0;
    qint32 SweepStartTick = 0;
    qint32 CurrentTick = 0;
};

// Everything the console's parts share, owned by the main window for the life of the program. The
// state changes only through the operations below, each named for the event that changes it, so
// every writer is visible here; the accessors carry the state's own names.
class ConsoleState final
{
public:
    // Send counts are kept per canned-list position 0..100.
    static constexpr int ReplayKeyCount = 101;
    using ReplayKeyCounts = std::array<qint32, ReplayKeyCount>;

    ConsoleState();
    ~ConsoleState();
    ConsoleState(const ConsoleState &) = delete;
    ConsoleState &operator=(const ConsoleState &) = delete;

    // Start-up: the tick that tells this run's requests apart, the line separator and the window's
    // start-up size, which is also its smallest (twips).
    void recordStartUp(qint32 startTick, qint16 minWidth, qint16 minHeight);
    qint32 StartTick() const { return m_StartTick; }
    const QString &CrLf() const { return m_CrLf; }
    qint16 MinWidth() const { return m_MinWidth; }
    qint16 MinHeight() const { return m_MinHeight; }
    QSize minimumSize() const { return QSize(m_MinWidth, m_MinHeight); }
    // The minimum-size rule: width and height are raised to the minimum, a minimized window is left
    // alone. Sizes in twips.
    static QSize minimumSizeRule(const QSize &current, const QSize &minimum, bool minimized);

    // A request line was chosen: its fields, read with the console's character table, and its kind,
    // which becomes the kind of the next send (a line without tokens keeps the previous one).
    LineSelectionResult selectLine(const QString &line);
    // The kind set from outside a line (tests and the request files that name it).
    void setRequestKind(const QString &kind) { m_RequestKind = kind; }
    const QString &RequestKind() const { return m_RequestKind; }

    // The counters, raised only through BumpCounterByOne: a request went out; a reply came back (and
    // was the gateway's waited time-out or not); requests were cancelled.
    void noteRequestSent();
    void noteReply(qint16 ReplyStatus, qint16 ReplySubStatus);
    // Adds a cancellation count; below 0 adds nothing. Throws GatewayError (Overflow) when the total
    // would leave the 32-bit range, leaving it as it was.
    void noteCancelled(qint32 cancelled);
    qint32 RequestsSent() const { return m_RequestsSent; }
    qint32 RepliesReceived() const { return m_RepliesReceived; }
    qint32 WaitedTimeouts() const { return m_WaitedTimeouts; }
    qint32 RequestsCanceled() const { return m_RequestsCanceled; }

    // The canned line at `position` is sent once more: its new send count. Throws GatewayError
    // (SubscriptOutOfRange) for a position outside 0..100.
    qint32 noteCannedSend(int position);
    void clearReplayKeys() { m_ReplayKeys.fill(0); }
    const ReplayKeyCounts &ReplayKeys() const { return m_ReplayKeys; }

    // The gateway client and statistics objects, each made through the factory by whichever handler
    // first needs it and kept until the program ends. Throw GatewayError (ObjectMissing) when none
    // can be made. The accessors give null before then.
    GatewayClient &gatewayClient();
    GatewayStats &gatewayStats();
    GatewayClient *QDXObj() const { return m_QDXObj.get(); }
    GatewayStats *QDXStatsObj() const { return m_QDXStatsObj.get(); }
    // The one reply callback object (a child of the window): the object the last no-wait send handed
    // to the library.
    void keepReplyObj(QObject *callback) { m_ReplyObj = callback; }
    QObject *ReplyObj() const { return m_ReplyObj; }

    // The activity indicator's animation, which the indicator alone draws and advances.
    SweeperState &Sweeper() { return m_Sweeper; }
    const SweeperState &Sweeper() const { return m_Sweeper; }

private:
    std::unique_ptr<GatewayClient> m_QDXObj;
    std::unique_ptr<GatewayStats> m_QDXStatsObj;
    QObject *m_ReplyObj = nullptr;
    ReplayKeyCounts m_ReplayKeys{};
    QString m_RequestKind;
    qint16 m_MinWidth = 0;  // twips
    qint16 m_MinHeight = 0; // twips
    QString m_CrLf;
    qint32 m_StartTick = 0;
    qint32 m_RequestsSent = 0;
    qint32 m_RepliesReceived = 0;
    qint32 m_WaitedTimeouts = 0;
    qint32 m_RequestsCanceled = 0;
    CharClassTable m_CharClass{};
    SweeperState m_Sweeper;
};
