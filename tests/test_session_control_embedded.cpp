// The session buttons against the real embedded gateway and its statistics window.
#include "gateway/client/gateway_factory.h"
#include "gateway/stats_window/statistics_window.h"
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
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUuid>

namespace {

// A QDX name of its own for each use, so the process-wide embedded hosts do not share sessions.
QString freshQdxName()
{
    // QUuid::Id128 gives 32 hex digits with no braces or hyphens; twelve of them after the "sc"
    // prefix make a 14-character name that differs on every call.
    return QStringLiteral("sc") + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

} // namespace

// Each test function runs between the fixture's start() and stop(), which init() and cleanup()
// call; ui() and takeFailureBoxes() come from the same privately inherited fixture.
class TestSessionControlEmbedded final
    : public QObject
    , private SessionWindowFixture
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void embeddedSessionCycle();
    void embeddedFailureTexts_data();
    void embeddedFailureTexts();
    void embeddedCancel();
    void embeddedStatisticsWindow();
};

// Qt Test calls init() before every test function and every data row, and cleanup() after each of
// them.
void TestSessionControlEmbedded::init()
{
    start();
}

void TestSessionControlEmbedded::cleanup()
{
    stop();
}

// Walks one session through status, connect, status, disconnect, status and a second disconnect,
// checking the Control frame labels after each status query.
void TestSessionControlEmbedded::embeddedSessionCycle()
{
    useEmbeddedGateway();
    const QString name = freshQdxName();
    ui().QDXName->setText(name);
    ui().UserID->setText(QStringLiteral("OPER9"));
    ui().Password->setText(QStringLiteral("pw9"));
    ui().ZEBID->setText(QStringLiteral("ZEB3"));
    ui().VondrelCtlNode->setText(QStringLiteral("N1"));

    // Before any connect the status labels read "False" and "<None>", the same values the checks
    // after disconnect expect again.
    ui().cmdQDXStatus->click();
    QCOMPARE(ui().lblSessionState->text(), QStringLiteral("False"));
    QCOMPARE(ui().lblUserID->text(), QStringLiteral("<None>"));

    // A successful connect raises no failure box, leaves the button enabled and keeps the password
    // text in its field.
    ui().ConnectBtn->click();
    QVERIFY(takeFailureBoxes().isEmpty());
    QVERIFY(ui().ConnectBtn->isEnabled());
    QCOMPARE(ui().Password->text(), QStringLiteral("pw9"));

    ui().cmdQDXStatus->click();
    QCOMPARE(ui().lblSessionState->text(), QStringLiteral("True"));
    QCOMPARE(ui().lblUserID->text(), QStringLiteral("OPER9"));
    QCOMPARE(ui().lblZEBID->text(), QStringLiteral("ZEB3"));
    QCOMPARE(ui().lblRequestTag->text(), QStringLiteral("<None>")); // no request yet
    QCOMPARE(ui().lblQDepth->text(), QStringLiteral("0"));
    QCOMPARE(ui().lblRecordReplayState->text(), QStringLiteral("Record"));
    // The password shows nowhere in the Control frame.
    for (QLabel *label : ui().fraControl->findChildren<QLabel *>())
        QVERIFY2(!label->text().contains(QStringLiteral("pw9")), qPrintable(label->objectName()));

    ui().DisconnectBtn->click();
    QVERIFY(takeFailureBoxes().isEmpty());
    ui().cmdQDXStatus->click();
    QCOMPARE(ui().lblSessionState->text(), QStringLiteral("False"));
    QCOMPARE(ui().lblUserID->text(), QStringLiteral("<None>"));

    // With the session already stopped, a second disconnect yields exactly one failure box with
    // this status text, and the button stays usable for another try.
    ui().DisconnectBtn->click();
    QCOMPARE(takeFailureBoxes(), QStringList{QStringLiteral("StopSession failed with Status=5 Substatus = 4")});
    QVERIFY(ui().DisconnectBtn->isEnabled());
}

// Each row changes one input from the working case and gives the single failure text that connect
// must show.
void TestSessionControlEmbedded::embeddedFailureTexts_data()
{
    QTest::addColumn<QString>("qdxName"); // "*": a fresh embedded name
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");

    QTest::newRow("no user") << "*"
                             << ""
                             << "pw"
                             << "StartSession failed with Status=5 Substatus = 1";
    QTest::newRow("no password") << "*"
                                 << "u"
                                 << ""
                                 << "StartSession failed with Status=5 Substatus = 2";
    // This name is used exactly as written, not swapped for a fresh one.
    QTest::newRow("bad QDX name") << "bad name"
                                  << "u"
                                  << "pw"
                                  << "StartSession failed with Status=7 Substatus = 2";
}

void TestSessionControlEmbedded::embeddedFailureTexts()
{
    QFETCH(QString, qdxName);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, message);

    useEmbeddedGateway();
    ui().QDXName->setText(qdxName == QLatin1String("*") ? freshQdxName() : qdxName);
    ui().UserID->setText(user);
    ui().Password->setText(password);
    ui().ConnectBtn->click();
    // Exactly one failure box must appear, and the button stays enabled afterwards.
    QCOMPARE(takeFailureBoxes(), QStringList{message});
    QVERIFY(ui().ConnectBtn->isEnabled());
}

// Sends requests whose replies are held back, then cancels them by identifier, by a repeated
// identifier and by an empty identifier, following the canceled-request counter.
void TestSessionControlEmbedded::embeddedCancel()
{
    useEmbeddedGateway();
    ui().QDXName->setText(freshQdxName());
    ui().send_type[0]->setCurrentIndex(ui().send_type[0]->findText(QStringLiteral("ZEB VARS")));
    // Replies far off, so the requests are outstanding when Cancel comes.
    ui().REQUEST->setPlainText(QStringLiteral("!delay=60000"));

    // Sending writes the new request's identifier into txtRequestID and starts the sweeper timer,
    // which the first cancel is expected to stop.
    ui().ZEBSendOle->click();
    const QString firstId = ui().txtRequestID->text();
    QVERIFY(!firstId.isEmpty());
    QVERIFY(ui().SweeperTimer->isActive());
    // Cancelling the one outstanding request raises the counter to 1, hides the sweeper picture
    // and stops its timer.
    ui().cmdCancel->click();
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 1"));
    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperTimer->isActive());

    // The same identifier again: nothing left to cancel.
    ui().txtRequestID->setText(firstId);
    ui().cmdCancel->click();
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 1"));

    // An empty identifier cancels every outstanding request of this run: 1 + 2 = 3.
    ui().ZEBSendOle->click();
    ui().ZEBSendOle->click();
    ui().txtRequestID->clear();
    ui().cmdCancel->click();
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 3"));
    QCOMPARE(ui().RepliesRcvd->text(), QStringLiteral("Replies Received: 0"));

    // With every request cancelled, the status query reports a queue depth of 0.
    ui().cmdQDXStatus->click();
    QCOMPARE(ui().lblQDepth->text(), QStringLiteral("0"));
}

// Command1 opens the statistics window; the QPointer turns null if that window is deleted, so the
// second click is checked to show the same hidden window again rather than a new one.
void TestSessionControlEmbedded::embeddedStatisticsWindow()
{
    useEmbeddedGateway();
    ui().Command1->click();
    QPointer<StatisticsWindow> window = StatisticsWindow::current();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    window->hide();

    ui().Command1->click();
    QCOMPARE(StatisticsWindow::current(), window.data());
    QVERIFY(window->isVisible());
    window->close();
}

// QTEST_MAIN supplies main(), and the .moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_MAIN(TestSessionControlEmbedded)
#include "test_session_control_embedded.moc"
