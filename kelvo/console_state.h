#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <memory>

#include "requests/char_class_table.h"

class GatewayClient;
class GatewayStats;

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

// Everything the console's parts share, owned by the main window for the life of the program.
struct ConsoleState
{
    std::unique_ptr<GatewayClient> QDXObj;   // created on first use
    std::unique_ptr<GatewayStats> QDXStatsObj;
    QObject *ReplyObj = nullptr;             // the one reply callback object, a child of the window
    std::array<qint32, 101> ReplayKeys{};    // send counts per canned-list position 0..100
    QString RequestKind;
    qint16 MinWidth = 0;                     // twips
    qint16 MinHeight = 0;                    // twips
    QString CrLf;
    qint32 StartTick = 0;
    qint32 RequestsSent = 0;
    qint32 RepliesReceived = 0;
    qint32 WaitedTimeouts = 0;
    qint32 RequestsCanceled = 0;
    CharClassTable CharClass{};
    SweeperState Sweeper;

    ConsoleState();
    ~ConsoleState();
    ConsoleState(const ConsoleState &) = delete;
    ConsoleState &operator=(const ConsoleState &) = delete;
};
