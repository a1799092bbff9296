#pragma once

#include "gateway/core/gateway_error.h"

#include <QString>
#include <QtGlobal>

class TwipsScale;

// What the main window's controllers (activity indicator, repeat engine, session buttons, custom
// list) see of the window: three small interfaces the window implements, so that none of them knows
// the window and the window owns them without a circle.

// Where an error that would escape a control's handler ends: the window shows it in a message box
// and the program goes on. Controllers run their handlers through guarded().
class UnhandledErrors
{
public:
    virtual ~UnhandledErrors() = default;

    virtual void reportUnhandledError(const GatewayError &error) = 0;

    // Runs a handler so that no exception leaves it; what escapes is reported as above.
    template<typename Handler>
    void guarded(Handler &&handler)
    {
        if (const std::optional<GatewayError> error = caughtError(handler))
            reportUnhandledError(*error);
    }
};

// The window's own handlers that a controller runs as the operator's input would.
class ConsoleHandlers : public UnhandledErrors
{
public:
    // Selection handler of both request lists (0 canned, 1 custom).
    virtual void send_type_Click(int index) = 0;
    // Selects a line of a request list from code (-1: none) and runs its selection handler once.
    virtual void selectListLine(int index, int position) = 0;
    // Send, as the button presses it.
    virtual void ZEBSendOle_Click() = 0;
    // True while a send runs, which for a waited send lasts until its reply is in.
    virtual bool sendInProgress() const = 0;
};

// The window's size in twips, which the custom list's ">>"/"<<" changes.
class ConsoleGeometry
{
public:
    virtual ~ConsoleGeometry() = default;

    virtual bool maximized() const = 0;
    // The window's own area including its menu bar, and the area inside it.
    virtual qint32 outerWidthTwips() const = 0;
    virtual qint32 innerWidthTwips() const = 0;
    virtual void setOuterWidthTwips(qint32 width) = 0;
    // Twips to pixels for the console's font.
    virtual const TwipsScale &twips() const = 0;
};

// Where the custom list's Load and Save buttons ask for a file and tell of a problem: the window asks
// with a file dialog and shows a message box; a test answers in code.
class CustomListFiles
{
public:
    virtual ~CustomListFiles() = default;

    // The file to read or to write; empty when the operator cancelled.
    virtual QString chooseCustomListToLoad() = 0;
    virtual QString chooseCustomListToSave() = 0;
    // A capture's JSON lines (qdx capture export) whose requests become the list.
    virtual QString chooseCaptureToOpen() = 0;
    virtual void showCustomListProblem(const QString &problem) = 0;
};
