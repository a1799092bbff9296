// The session buttons against a scripted gateway: Start and Stop Session, QDX Status, Cancel
// Request, Reset Replay Key and Statistics.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/control/session_control.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/main_window.h"
#include "tests/support/scripted_gateway.h"
#include "tests/support/session_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <limits>

// Qt Test runs each private slot as one test, and each slot named with _data supplies the table
// rows for the slot of the same name. The helpers used here (ui(), m_window, m_gateway, m_stats
// and takeFailureBoxes) are not declared in this class, so they come from the privately inherited
// SessionWindowFixture.
class TestSessionControl final
    : public QObject
    , private SessionWindowFixture
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startSession_data();
    void startSession();
    void startSessionCopiesLeaveTextBoxes();
    void stopSession_data();
    void stopSession();
    void escapingErrorsReachTheErrorBox_data();
    void escapingErrorsReachTheErrorBox();
    void qdxStatus_data();
    void qdxStatus();
    void qdxStatusFailureShowsNone();
    void cancelTotals();
    void cancelArgumentsAndEmptyId();
    void cancelFailureStillUpdates();
    void cancelStopsIndicator();
    void resetThenKeyOne_data();
    void resetThenKeyOne();
    void statisticsTwiceOneObject();
    void statisticsCannotBeMade();
};

// Qt Test calls init before every test function and before every data row, and calls cleanup after
// it. The fixture's start and stop therefore bracket each case, so scripts and counters set in one
// row do not carry into the next.
void TestSessionControl::init()
{
    start();
}

void TestSessionControl::cleanup()
{
    stop();
}

void TestSessionControl::startSession_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    // An empty message marks a success row, where the test expects no failure box and no
    // sessionFailureReported signal.
    QTest::addColumn<QString>("message"); // empty: no message box

    QTest::newRow("success") << 0 << 0 << QString();
    QTest::newRow("success with substatus") << 0 << 7 << QString();
    // The expected text is compared exactly, including the uneven spacing: "Status=3" has no
    // spaces while "Substatus = 19" has spaces around the equals sign.
    QTest::newRow("time-out") << 3 << 19 << "StartSession failed with Status=3 Substatus = 19";
    QTest::newRow("negative") << -1 << 0 << "StartSession failed with Status=-1 Substatus = 0";
    // These are the limits of a signed 16-bit value, so the message must print both ends
    // unchanged.
    QTest::newRow("extremes") << -32768 << 32767 << "StartSession failed with Status=-32768 Substatus = 32767";
}

void TestSessionControl::startSession()
{
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(QString, message);

    ui().UserID->setText(QStringLiteral("OPER1"));
    ui().Password->setText(QStringLiteral("s3cret"));
    ui().ZEBID->setText(QStringLiteral("ZB7"));
    ui().VondrelCtlNode->setText(QStringLiteral("NODE2"));
    ui().QDXName->setText(QStringLiteral("GW1"));

    ScriptedGateway::Script script;
    script.result = status;
    // The gateway writes subStatus back into argument 4, which is the by-reference SubStatus slot
    // of StartSession. The status comes from script.result.
    script.writeBack[4] = subStatus;
    // The flag starts as true so that if the during callback never runs, the
    // QVERIFY(!enabledDuringCall) below fails instead of passing by accident.
    bool enabledDuringCall = true;
    // This callback runs while the StartSession call is in progress and records whether Connect
    // was disabled at that moment. It captures locals by reference, which works because the click
    // runs the call synchronously.
    script.during = [&]() { enabledDuringCall = ui().ConnectBtn->isEnabled(); };
    m_gateway->scripts[QStringLiteral("StartSession")] = script;

    // The spy must exist before the click, or it would miss a signal emitted during it.
    QSignalSpy reported(&m_window->sessionControl(), &SessionControl::sessionFailureReported);
    ui().ConnectBtn->click();

    QCOMPARE(m_gateway->count(QStringLiteral("StartSession")), 1);
    const ScriptedGateway::Call *call = m_gateway->last(QStringLiteral("StartSession"));
    QCOMPARE(call->args.at(0).toString(), QStringLiteral("OPER1"));
    QCOMPARE(call->args.at(1).toString(), QStringLiteral("s3cret"));
    QCOMPARE(call->args.at(2).toString(), QStringLiteral("ZB7"));
    QCOMPARE(call->args.at(3).toString(), QStringLiteral("NODE2"));
    // The outgoing SubStatus is always 0, whatever value the script later writes back into it.
    QCOMPARE(call->args.at(4).toInt(), 0); // SubStatus goes in as 0
    QCOMPARE(call->args.at(5).toString(), QStringLiteral("GW1"));

    QVERIFY(!enabledDuringCall);
    // After the call returns, whether it succeeded or failed, the button is enabled again.
    QVERIFY(ui().ConnectBtn->isEnabled());
    const QStringList boxes = takeFailureBoxes();
    if (message.isEmpty()) {
        QVERIFY(boxes.isEmpty());
        QCOMPARE(reported.count(), 0);
    } else {
        QCOMPARE(boxes, QStringList{message});
        QCOMPARE(reported.count(), 1);
        QCOMPARE(reported.at(0).at(0).toString(), message);
    }
    // Nothing else in the console changes.
    QCOMPARE(ui().lblSessionState->text(), QStringLiteral("<None>"));
    QCOMPARE(ui().receive->toPlainText(), QString());
}

void TestSessionControl::startSessionCopiesLeaveTextBoxes()
{
    ui().UserID->setText(QStringLiteral("user"));
    ui().Password->setText(QStringLiteral("pw"));
    ui().ZEBID->setText(QStringLiteral("zeb"));
    ui().VondrelCtlNode->setText(QStringLiteral("node"));
    ScriptedGateway::Script script;
    script.result = 5;
    // The gateway overwrites every by-reference argument. The unchanged text boxes afterwards show
    // that the call was given copies of their text, not the boxes' own strings. Status 5 and
    // written-back substatus 2 give "Status=5 Substatus = 2".
    script.writeBack = {{0, QStringLiteral("U-written")},
                        {1, QStringLiteral("P-written")},
                        {2, QStringLiteral("Z-written")},
                        {3, QStringLiteral("N-written")},
                        {4, 2}};
    m_gateway->scripts[QStringLiteral("StartSession")] = script;

    ui().ConnectBtn->click();

    QCOMPARE(ui().UserID->text(), QStringLiteral("user"));
    QCOMPARE(ui().Password->text(), QStringLiteral("pw"));
    QCOMPARE(ui().ZEBID->text(), QStringLiteral("zeb"));
    QCOMPARE(ui().VondrelCtlNode->text(), QStringLiteral("node"));
    const QStringList boxes = takeFailureBoxes();
    QCOMPARE(boxes, QStringList{QStringLiteral("StartSession failed with Status=5 Substatus = 2")});
    // The password appears in no message, and the box keeps hiding it.
    QVERIFY(!boxes.first().contains(QStringLiteral("pw")));
    // The failure does not change the password box, which keeps Password echo mode.
    QCOMPARE(ui().Password->echoMode(), QLineEdit::Password);
}

void TestSessionControl::stopSession_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<QString>("message");

    QTest::newRow("success") << 0 << 0 << QString();
    // A non-zero status is reported whatever its cause. Here status 5 with substatus 4 yields the
    // box text shown.
    QTest::newRow("no session") << 5 << 4 << "StopSession failed with Status=5 Substatus = 4";
    QTest::newRow("time-out") << 3 << 19 << "StopSession failed with Status=3 Substatus = 19";
    QTest::newRow("negative") << -1 << 0 << "StopSession failed with Status=-1 Substatus = 0";
}

void TestSessionControl::stopSession()
{
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(QString, message);

    ui().QDXName->setText(QStringLiteral("GW2"));
    ScriptedGateway::Script script;
    script.result = status;
    // For StopSession the substatus is argument 0, not argument 4 as in StartSession. The
    // arguments are (SubStatus, gateway name).
    script.writeBack[0] = subStatus;
    bool enabledDuringCall = true;
    script.during = [&]() { enabledDuringCall = ui().DisconnectBtn->isEnabled(); };
    m_gateway->scripts[QStringLiteral("StopSession")] = script;

    ui().DisconnectBtn->click();

    const ScriptedGateway::Call *call = m_gateway->last(QStringLiteral("StopSession"));
    QVERIFY(call);
    // As with StartSession, the outgoing substatus is always 0.
    QCOMPARE(call->args.at(0).toInt(), 0);
    QCOMPARE(call->args.at(1).toString(), QStringLiteral("GW2"));
    QVERIFY(!enabledDuringCall);
    QVERIFY(ui().DisconnectBtn->isEnabled());
    const QStringList boxes = takeFailureBoxes();
    // A success row expects an empty list of failure boxes. Any other row expects exactly its one
    // message.
    QCOMPARE(boxes, message.isEmpty() ? QStringList() : QStringList{message});
}

void TestSessionControl::escapingErrorsReachTheErrorBox_data()
{
    QTest::addColumn<QString>("button");
    // The button column is a widget object name, looked up with findChild in the test.
    QTest::addColumn<QString>("operation"); // scripted to raise; empty: the statistics object raises

    QTest::newRow("Start Session") << "ConnectBtn"
                                   << "StartSession";
    QTest::newRow("Stop Session") << "DisconnectBtn"
                                  << "StopSession";
    QTest::newRow("Statistics") << "Command1" << QString();
}

void TestSessionControl::escapingErrorsReachTheErrorBox()
{
    QFETCH(QString, button);
    QFETCH(QString, operation);

    if (operation.isEmpty()) {
        // The statistics row makes the statistics object raise error 1003. This is the number the
        // spy must then report as argument 0.
        m_stats.raise = 1003;
    } else {
        ScriptedGateway::Script script;
        // The scripted operation raises error 429 with this text instead of returning a status, so
        // the error escapes the normal status check.
        script.raiseNumber = 429;
        script.raiseText = QStringLiteral("ActiveX component can't create object");
        m_gateway->scripts[operation] = script;
    }
    // A recognisable password is set so the test can confirm that it never appears in the reported
    // error text.
    ui().Password->setText(QStringLiteral("hidden-pw"));
    QSignalSpy errors(m_window.get(), &MainWindow::unhandledErrorReported);

    auto *pressed = m_window->findChild<QPushButton *>(button);
    QVERIFY(pressed);
    pressed->click();

    QCOMPARE(errors.count(), 1);
    // The reported number is 1003 for the statistics row and 429 for the gateway rows. The second
    // signal argument is the error text.
    QCOMPARE(errors.at(0).at(0).toInt(), operation.isEmpty() ? 1003 : 429);
    QVERIFY(!errors.at(0).at(1).toString().contains(QStringLiteral("hidden-pw")));
    // An escaping error goes to the unhandled-error path and produces no status failure box.
    QVERIFY(takeFailureBoxes().isEmpty());
    // The program goes on, and the button can be pressed again.
    QVERIFY(pressed->isEnabled());
    // The error box is found by its object name and must be visible. It is dismissed with Ok
    // before the second click. The script still raises, so the second click reports a second
    // error, bringing the count to 2.
    auto *box = m_window->findChild<QMessageBox *>(QStringLiteral("unhandledErrorBox"));
    QVERIFY(box);
    QVERIFY(box->isVisible());
    box->button(QMessageBox::Ok)->click();
    pressed->click();
    QCOMPARE(errors.count(), 2);
}

void TestSessionControl::qdxStatus_data()
{
    // Entry i of the list is written back into argument i + 1, because argument 0 of QueryStatus
    // is the gateway name.
    QTest::addColumn<QVariantList>("written"); // request tag, user, ZEB ID, queue depth, record/replay
    QTest::addColumn<int>("flag");
    // An empty string is shown as "<None>". The returned flag becomes "True" when it is non-zero
    // and "False" when it is zero.
    QTest::addColumn<QStringList>("shown"); // the five value labels, then the session label

    QTest::newRow("in session, empty tag") << QVariantList{QString(), QStringLiteral("OPER1"), QStringLiteral("Z7"),
                                                           QStringLiteral("5"), QStringLiteral("Record")}
                                           << -1 << QStringList{"<None>", "OPER1", "Z7", "5", "Record", "True"};
    QTest::newRow("any non-zero flag is true")
        << QVariantList{QStringLiteral("T1"), QString(), QString(), QStringLiteral("0"), QString()} << 1
        << QStringList{"T1", "<None>", "<None>", "0", "<None>", "True"};
    QTest::newRow("not in session, all empty")
        << QVariantList{QString(), QString(), QString(), QString(), QString()} << 0
        << QStringList{"<None>", "<None>", "<None>", "<None>", "<None>", "False"};
    QTest::newRow("numbers and markup shown as text")
        << QVariantList{QStringLiteral("<b>x</b>"), QStringLiteral("u"), QStringLiteral("z"),
                        QVariant::fromValue(qint16(12)), QStringLiteral("Replay")}
        << -1 << QStringList{"<b>x</b>", "u", "z", "12", "Replay", "True"};
}

void TestSessionControl::qdxStatus()
{
    QFETCH(QVariantList, written);
    QFETCH(int, flag);
    QFETCH(QStringList, shown);

    ui().QDXName->setText(QStringLiteral("GW3"));
    ScriptedGateway::Script script;
    // The scripted return value is the in-session flag. For example, -1 and 1 both give "True".
    script.result = flag;
    for (int i = 0; i < written.size(); ++i)
        script.writeBack[i + 1] = written.at(i);
    m_gateway->scripts[QStringLiteral("QueryStatus")] = script;

    ui().cmdQDXStatus->click();

    const ScriptedGateway::Call *call = m_gateway->last(QStringLiteral("QueryStatus"));
    QVERIFY(call);
    QCOMPARE(call->args.at(0).toString(), QStringLiteral("GW3"));
    // QueryStatus receives the five output arguments blank, so nothing left in the labels is sent
    // back to the gateway.
    for (int i = 1; i <= 5; ++i)
        QCOMPARE(call->args.at(i).toString(), QString()); // the five start empty

    // The labels are gathered in the same order as the shown column: request tag, user, ZEB ID,
    // queue depth, record/replay state, then session state.
    const QStringList actual{
        ui().lblRequestTag->text(),        ui().lblUserID->text(),      ui().lblZEBID->text(), ui().lblQDepth->text(),
        ui().lblRecordReplayState->text(), ui().lblSessionState->text()};
    QCOMPARE(actual, shown);
}

void TestSessionControl::qdxStatusFailureShowsNone()
{
    // A good query first, so the failed one has something to overwrite.
    ScriptedGateway::Script good;
    // A result of -1 means in session, so the first query sets the session label to "True" and
    // fills all five value labels.
    good.result = -1;
    good.writeBack = {{1, QStringLiteral("T")},
                      {2, QStringLiteral("U")},
                      {3, QStringLiteral("Z")},
                      {4, QStringLiteral("3")},
                      {5, QStringLiteral("Record")}};
    m_gateway->scripts[QStringLiteral("QueryStatus")] = good;
    ui().cmdQDXStatus->click();
    QCOMPARE(ui().lblUserID->text(), QStringLiteral("U"));
    QCOMPARE(ui().lblSessionState->text(), QStringLiteral("True"));

    ScriptedGateway::Script failing;
    // The second query raises error 91 instead of returning a flag.
    failing.raiseNumber = 91;
    failing.raiseText = QStringLiteral("Object variable not set");
    m_gateway->scripts[QStringLiteral("QueryStatus")] = failing;
    QSignalSpy errors(m_window.get(), &MainWindow::unhandledErrorReported);
    ui().cmdQDXStatus->click();

    // A failed status query emits no unhandled-error signal. It clears all five value labels to
    // "<None>" and sets the session label to "False".
    QCOMPARE(errors.count(), 0); // stepped over silently
    for (QLabel *label : {ui().lblRequestTag, ui().lblUserID, ui().lblZEBID, ui().lblQDepth, ui().lblRecordReplayState})
        QCOMPARE(label->text(), QStringLiteral("<None>"));
    QCOMPARE(ui().lblSessionState->text(), QStringLiteral("False"));
}

void TestSessionControl::cancelTotals()
{
    ScriptedGateway::Script script;
    // The CancelRequest result is the number of requests cancelled, and it is added to the running
    // total.
    script.result = 3;
    m_gateway->scripts[QStringLiteral("CancelRequest")] = script;
    ui().cmdCancel->click();
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 3"));

    // Using operator[] on the stored script changes only its result and keeps everything else
    // scripted earlier. The total becomes 3 + 2 = 5.
    m_gateway->scripts[QStringLiteral("CancelRequest")].result = 2;
    ui().cmdCancel->click();
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 5"));
    // The console state holds the same total that the label shows.
    QCOMPARE(m_window->state().RequestsCanceled(), 5);

    m_gateway->scripts[QStringLiteral("CancelRequest")].result = 0;
    ui().cmdCancel->click();
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 5"));

    // The total only grows: a nonsensical negative count takes nothing away.
    m_gateway->scripts[QStringLiteral("CancelRequest")].result = -4;
    ui().cmdCancel->click();
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 5"));

    // Cancelling touches no other counter, and the button stays enabled.
    QCOMPARE(ui().ReqSent->text(), QStringLiteral("Requests Sent: 0"));
    QCOMPARE(ui().RepliesRcvd->text(), QStringLiteral("Replies Received: 0"));
    QCOMPARE(ui().Timeouts->text(), QStringLiteral("Waited Timeouts: 0"));
    QVERIFY(ui().cmdCancel->isEnabled());
}

void TestSessionControl::cancelArgumentsAndEmptyId()
{
    ui().QDXName->setText(QStringLiteral("GW4"));
    ui().txtRequestID->setText(QStringLiteral("REQ-17"));
    ui().cmdCancel->click();
    const ScriptedGateway::Call *call = m_gateway->last(QStringLiteral("CancelRequest"));
    QVERIFY(call);
    // The arguments are (client context, request ID, gateway name). The client context ends with a
    // dot followed by the state's StartTick.
    QCOMPARE(call->args.at(0).toString(), m_window->clientContext());
    QVERIFY(call->args.at(0).toString().endsWith(QLatin1Char('.') + QString::number(m_window->state().StartTick())));
    QCOMPARE(call->args.at(1).toString(), QStringLiteral("REQ-17"));
    QCOMPARE(call->args.at(2).toString(), QStringLiteral("GW4"));

    ui().txtRequestID->clear();
    // The first click had no script and added nothing, so this result of 1 brings the total to 1.
    m_gateway->scripts[QStringLiteral("CancelRequest")].result = 1;
    ui().cmdCancel->click();
    call = m_gateway->last(QStringLiteral("CancelRequest"));
    // With the ID box empty, argument 1 is still passed as a valid, empty string rather than being
    // left out.
    QVERIFY(call->args.at(1).isValid());
    QCOMPARE(call->args.at(1).toString(), QString());
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 1"));
}

void TestSessionControl::cancelFailureStillUpdates()
{
    // The test gives the state a total of 4 and starts the activity indicator before making a call
    // that raises.
    m_window->state().noteCancelled(4);
    m_window->startActivityIndicator();
    ScriptedGateway::Script script;
    script.raiseNumber = 5;
    script.raiseText = QStringLiteral("Invalid procedure call");
    m_gateway->scripts[QStringLiteral("CancelRequest")] = script;
    QSignalSpy errors(m_window.get(), &MainWindow::unhandledErrorReported);

    ui().cmdCancel->click();

    // A raise from CancelRequest is swallowed. The label still shows the state's total of 4, and
    // the indicator is hidden and its timer stopped anyway.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 4"));
    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperTimer->isActive());

    // A total at the top of the range stays there rather than wrapping negative.
    m_gateway->scripts[QStringLiteral("CancelRequest")] = {};
    m_gateway->scripts[QStringLiteral("CancelRequest")].result = 10;
    // This raises the total to the qint32 maximum minus 5, which is 2147483642. Adding 10 would
    // pass 2147483647, so the addition is dropped and the total stays at 2147483642.
    m_window->state().noteCancelled(std::numeric_limits<qint32>::max() - 5 - m_window->state().RequestsCanceled());
    ui().cmdCancel->click();
    QCOMPARE(m_window->state().RequestsCanceled(), std::numeric_limits<qint32>::max() - 5);
    QCOMPARE(ui().lblRequestsCanceled->text(),
             QStringLiteral("Req Canceled: ") + QString::number(std::numeric_limits<qint32>::max() - 5));
}

void TestSessionControl::cancelStopsIndicator()
{
    // A no-wait request leaves the indicator running until its reply, or until Cancel.
    ui().send_type[0]->setCurrentIndex(ui().send_type[0]->findText(QStringLiteral("ZEB VARS")));
    m_gateway->scripts[QStringLiteral("ZEBSend")].writeBack[8] = QStringLiteral("R42");
    ui().ZEBSendOle->click();
    QVERIFY(ui().SweeperPic->isVisible());
    QVERIFY(ui().SweeperTimer->isActive());
    QCOMPARE(ui().txtRequestID->text(), QStringLiteral("R42"));

    m_gateway->scripts[QStringLiteral("CancelRequest")].result = 1;
    ui().cmdCancel->click();
    // Cancel sends the ID that the send left in the box, then hides the indicator and stops its
    // timer.
    QCOMPARE(m_gateway->last(QStringLiteral("CancelRequest"))->args.at(1).toString(), QStringLiteral("R42"));
    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperTimer->isActive());

    // With nothing outstanding the indicator is hidden and stopped all the same.
    m_window->startActivityIndicator();
    m_gateway->scripts[QStringLiteral("CancelRequest")].result = 0;
    ui().cmdCancel->click();
    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperTimer->isActive());
}

void TestSessionControl::resetThenKeyOne_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("waited");
    QTest::addColumn<QString>("operation");
    // keyArg is the argument index that carries the replay key: 5 for the waited sends and 7 for
    // the listdev send.
    QTest::addColumn<int>("keyArg");

    QTest::newRow("ZEB waited") << "ZEB VARS" << true << "ZEBSendWait" << 5;
    QTest::newRow("ZEB no-wait") << "ZEB LISTDEV TYPE 51" << false << "ZEBSendListdev" << 7;
    QTest::newRow("SRV waited") << "SRV VARS" << true << "SRVSendWait" << 5;
}

void TestSessionControl::resetThenKeyOne()
{
    QFETCH(QString, line);
    QFETCH(bool, waited);
    QFETCH(QString, operation);
    QFETCH(int, keyArg);

    const int position = ui().send_type[0]->findText(line);
    QVERIFY(position >= 0);
    ui().send_type[0]->setCurrentIndex(position);
    ui().Waited->setChecked(waited);
    // Keys take the form KEY, then the line's position in the list, then a dot and a count that
    // starts at 1. For example, at position 3 the first send uses "KEY3.1" and the second
    // "KEY3.2".
    const QString prefix = QStringLiteral("KEY") + QString::number(position) + QLatin1Char('.');
    auto lastKey = [&]() { return m_gateway->last(operation)->args.at(keyArg).toString(); };

    ui().ZEBSendOle->click();
    QCOMPARE(lastKey(), prefix + QLatin1Char('1'));
    ui().ZEBSendOle->click();
    QCOMPARE(lastKey(), prefix + QLatin1Char('2'));
    // The loop variable shadows the outer position. Every replay key is pushed to at least 77
    // through noteCannedSend, so Reset has something to clear in each slot.
    for (int position = 0; position < ConsoleState::ReplayKeyCount; ++position) {
        while (m_window->state().ReplayKeys()[size_t(position)] < 77)
            m_window->state().noteCannedSend(position);
    }

    ui().Reset->click();
    for (qint32 key : m_window->state().ReplayKeys())
        QCOMPARE(key, 0);
    // Reset zeroes every key but keeps all 101 entries. The next send then starts again at count
    // 1.
    QCOMPARE(m_window->state().ReplayKeys().size(), size_t(101));
    ui().ZEBSendOle->click();
    QCOMPARE(lastKey(), prefix + QLatin1Char('1'));
}

void TestSessionControl::statisticsTwiceOneObject()
{
    // No statistics object exists until the first press.
    QVERIFY(!m_window->state().QDXStatsObj());
    ui().Command1->click();
    QCOMPARE(m_stats.created, 1);
    QCOMPARE(m_stats.called, 1);
    GatewayStats *first = m_window->state().QDXStatsObj();
    QVERIFY(first);

    // The second press reuses the first object. The count of objects created stays at 1, the count
    // of calls rises to 2, and the pointer is unchanged.
    ui().Command1->click();
    QCOMPARE(m_stats.created, 1);
    QCOMPARE(m_stats.called, 2);
    QCOMPARE(m_window->state().QDXStatsObj(), first);
    // Statistics is no client call.
    QVERIFY(m_gateway->calls.isEmpty());
}

void TestSessionControl::statisticsCannotBeMade()
{
    // The maker is replaced with one that counts each attempt and returns null, so the statistics
    // object can never be created.
    GatewayFactory::setStatsMaker([this]() -> std::unique_ptr<GatewayStats> {
        ++m_stats.created;
        return nullptr;
    });
    QSignalSpy errors(m_window.get(), &MainWindow::unhandledErrorReported);
    ui().Command1->click();
    // A null object is reported once through the unhandled-error signal as
    // GatewayErrors::ObjectMissing.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), GatewayErrors::ObjectMissing);
    // A later click tries again.
    ui().Command1->click();
    // No null is stored as the object, so the second click calls the maker again and the count of
    // attempts reaches 2.
    QCOMPARE(m_stats.created, 2);
}

// QTEST_MAIN supplies main for this test class. The .moc include is needed because the Q_OBJECT
// class is defined in this .cpp file, so its moc output must be compiled here.
QTEST_MAIN(TestSessionControl)
#include "test_session_control.moc"
