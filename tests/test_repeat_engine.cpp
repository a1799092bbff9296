/*
 * Drives the console's repeat cycle through its widgets and records what reaches the gateway. Each
 * test function gets a fresh MainWindow over a scripted gateway that logs every call. The test
 * sets the repeat box, the One/All choice, the delay text, the Waited box and the canned
 * (send_type[0]) or custom (send_type[1]) list. It then clicks Send, calls DoRepeatCheck or calls
 * the engine's Timer1_Timer tick directly, and checks the timer, the selected line, the operation
 * name and its arguments. The last two tests uninstall the script so replies come back later
 * through the event loop.
 */
#include "gateway/core/gateway_error.h"
#include "kelvo/console/qdx_rpy_class.h"
#include "kelvo/control/repeat_engine.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/main_window.h"
#include "tests/support/scripted_gateway.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>

namespace {
// Far enough off that an armed timer can be looked at before it fires.
const QString LongDelay = QStringLiteral("30000");
} // namespace

// QtTest calls init before each slot and cleanup after it, so no window, timer or recorded call
// carries from one test function to the next.
class TestRepeatEngine final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void initialStates();
    void checkAndStop();
    void delayTexts_data();
    void delayTexts();
    void zeroDelayDisarms();
    void uncheckedArmsNothing();
    void lettersEndTheCycle();
    void lettersAfterNoWaitReply();

    void allWrapsAtLastCannedLine();
    void allStartsAtFirstWhenNothingSelected();
    void allStepsToNextLine();
    void listChoice_data();
    void listChoice();
    void oneEntryCustomListRefilled();
    void oneKeepsOperatorEdits();
    void tickDisarmsBeforeSending();
    void unknownKindSkipped();
    void tickDuringWaitedSendWaits();

    void stopOnError_data();
    void stopOnError();
    void noWaitSendFailureEndsCycle();
    void stopWhileNoWaitReplyPending();
    void waitedCycleRunsOnTimer();
    void embeddedCycleWalksCustomList();
    void embeddedStopWhilePending();

private:
    // Shortcut to the window's widget set; every control the tests touch is reached through it.
    MainUi &ui() { return m_window->ui(); }
    // qobject_cast yields null when the window holds no reply object of this class, which the
    // no-wait tests check before calling ZEBReply.
    QDXRPYClass *replyObj() { return qobject_cast<QDXRPYClass *>(m_window->state().ReplyObj()); }
    // Index of a line in the canned list; a missing line gives -1, and setCurrentIndex(-1) would
    // then leave nothing selected.
    int canned(const QString &line) { return ui().send_type[0]->findText(line); }
    // Fills the custom list directly; the list's own editing buttons are not under test here.
    void setCustomLines(const QStringList &lines, int selected);
    // Checking the box alone arms nothing: the timer starts only on a send or on DoRepeatCheck, so
    // callers still have to do one of these.
    void startRepeating(const QString &delay, bool all);
    // Counts every recorded operation whose name contains "Send", so QDXSend, ZEBSendWait and
    // ZEBSendListdevWait each count as one.
    int sends() const;

    // Shared with ScriptedGateway::install; scripts and recorded calls are read and set through
    // this pointer.
    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<MainWindow> m_window;
};

void TestRepeatEngine::init()
{
    // The script is installed before the window is built, and cleanup destroys the window before
    // uninstalling, so the window never outlives the scripted gateway.
    m_gateway = ScriptedGateway::install();
    MainWindow::Options options;
    options.showBanner = false;
    m_window = std::make_unique<MainWindow>(options);
}

void TestRepeatEngine::cleanup()
{
    // Window first, then the gateway: the reverse of init's order.
    m_window.reset();
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

// Writes straight into the custom combo box; a selected index of -1 leaves it with no current
// line.
void TestRepeatEngine::setCustomLines(const QStringList &lines, int selected)
{
    QComboBox *custom = ui().send_type[1];
    custom->clear();
    custom->addItems(lines);
    custom->setCurrentIndex(selected);
}

void TestRepeatEngine::startRepeating(const QString &delay, bool all)
{
    ui().timer1delay->setText(delay);
    ui().RepeatCheck->setChecked(true);
    (all ? ui().RepeatAll : ui().RepeatOne)->setChecked(true);
}

int TestRepeatEngine::sends() const
{
    int n = 0;
    for (const ScriptedGateway::Call &call : m_gateway->calls)
        n += call.operation.contains(QLatin1String("Send")) ? 1 : 0;
    return n;
}

// The default delay text "1000" matches Timer1's interval of 1000 ms. The timer is single-shot, so
// every round has to arm it again.
void TestRepeatEngine::initialStates()
{
    QVERIFY(!ui().RepeatCheck->isChecked());
    QVERIFY(ui().RepeatOne->isChecked());
    QVERIFY(!ui().RepeatAll->isChecked());
    // Nothing to choose between until repeating is switched on.
    QVERIFY(!ui().RepeatOne->isEnabled());
    QVERIFY(!ui().RepeatAll->isEnabled());
    QVERIFY(ui().StopRepeat->isEnabled());
    QVERIFY(!ui().chkStopOnError->isChecked());
    QCOMPARE(ui().timer1delay->text(), QStringLiteral("1000"));
    QCOMPARE(ui().Timer1->objectName(), QStringLiteral("Timer1"));
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(ui().Timer1->isSingleShot());
    QCOMPARE(ui().Timer1->interval(), 1000);
}

// Checking the box enables the One/All choice; StopRepeat unchecks the box, stops the timer and
// disables itself and both choices again.
void TestRepeatEngine::checkAndStop()
{
    ui().RepeatCheck->setChecked(true);
    QVERIFY(ui().StopRepeat->isEnabled());
    QVERIFY(ui().RepeatOne->isEnabled());
    QVERIFY(ui().RepeatAll->isEnabled());
    QVERIFY(!ui().Timer1->isActive()); // checking alone starts nothing

    // LongDelay is "30000", which DoRepeatCheck turns into the interval checked just below.
    ui().timer1delay->setText(LongDelay);
    m_window->DoRepeatCheck();
    QVERIFY(ui().Timer1->isActive());
    QCOMPARE(ui().Timer1->interval(), 30000);

    ui().StopRepeat->click();
    QVERIFY(!ui().RepeatCheck->isChecked());
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(!ui().StopRepeat->isEnabled());
    QVERIFY(!ui().RepeatOne->isEnabled());
    QVERIFY(!ui().RepeatAll->isEnabled());

    // The operator's own click on the box does the same.
    QTest::mouseClick(ui().RepeatCheck, Qt::LeftButton);
    QVERIFY(ui().RepeatCheck->isChecked());
    QVERIFY(ui().StopRepeat->isEnabled());
    m_window->DoRepeatCheck();
    QVERIFY(ui().Timer1->isActive());
    QTest::mouseClick(ui().RepeatCheck, Qt::LeftButton);
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(!ui().RepeatAll->isEnabled());
}

void TestRepeatEngine::delayTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("interval"); // -1: nothing armed
    QTest::addColumn<int>("error");    // 0: no error

    QTest::newRow("plain") << "250" << 250 << 0;
    QTest::newRow("blanks around") << "  250 " << 250 << 0;
    QTest::newRow("fraction up") << "12.6" << 13 << 0;
    QTest::newRow("half to even down") << "12.5" << 12 << 0;
    QTest::newRow("half to even up") << "13.5" << 14 << 0;
    QTest::newRow("largest") << "32767" << 32767 << 0;
    QTest::newRow("zero") << "0" << -1 << 0;
    QTest::newRow("rounds to zero") << "0.4" << -1 << 0;
    QTest::newRow("letters") << "abc" << -1 << GatewayErrors::TypeMismatch;
    QTest::newRow("empty") << "" << -1 << GatewayErrors::TypeMismatch;
    QTest::newRow("exponent") << "1e3" << -1 << GatewayErrors::TypeMismatch;
    QTest::newRow("digits and letters") << "100ms" << -1 << GatewayErrors::TypeMismatch;
    QTest::newRow("too large") << "32768" << -1 << GatewayErrors::Overflow;
    QTest::newRow("negative") << "-1" << -1 << GatewayErrors::Overflow;
    QTest::newRow("below range") << "-32769" << -1 << GatewayErrors::Overflow;
}

// DoRepeatCheck reports a bad delay by throwing GatewayError; raised stays 0 when nothing is
// thrown, so it matches the error column directly.
void TestRepeatEngine::delayTexts()
{
    QFETCH(QString, text);
    QFETCH(int, interval);
    QFETCH(int, error);

    ui().RepeatCheck->setChecked(true);
    ui().timer1delay->setText(text);
    int raised = 0;
    try {
        m_window->DoRepeatCheck();
    } catch (const GatewayError &e) {
        raised = e.number();
    }
    QCOMPARE(raised, error);
    QCOMPARE(ui().Timer1->isActive(), interval >= 0);
    if (interval >= 0)
        QCOMPARE(ui().Timer1->interval(), interval);
}

// A zero delay stops an armed timer but keeps the repeat box checked, so a later valid delay can
// arm it again.
void TestRepeatEngine::zeroDelayDisarms()
{
    startRepeating(LongDelay, false);
    m_window->DoRepeatCheck();
    QVERIFY(ui().Timer1->isActive());
    // A timer given no interval does not fire.
    ui().timer1delay->setText(QStringLiteral("0"));
    m_window->DoRepeatCheck();
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(ui().RepeatCheck->isChecked());
}

// An unchecked box makes DoRepeatCheck return before parsing. If it parsed "abc", the uncaught
// GatewayError would end the test.
void TestRepeatEngine::uncheckedArmsNothing()
{
    ui().timer1delay->setText(QStringLiteral("abc"));
    m_window->DoRepeatCheck(); // the text is not even read
    QVERIFY(!ui().Timer1->isActive());
    ui().timer1delay->setText(QStringLiteral("5"));
    m_window->DoRepeatCheck();
    QVERIFY(!ui().Timer1->isActive());
}

// With the delay text "abc", the send still goes out and its reply is shown in full. The
// conversion error is then written once at the end, the timer stays idle and the repeat box stays
// checked.
void TestRepeatEngine::lettersEndTheCycle()
{
    startRepeating(QStringLiteral("abc"), false);
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));

    // Waited: the reply block stays in view and the conversion error follows it on a line of its own.
    ui().Waited->setChecked(true);
    ui().ZEBSendOle->click();
    // The box shows each CR LF as a line break.
    QString shown = ui().receive->toPlainText().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QVERIFY2(shown.contains(QStringLiteral(" ZEBSendWait Complete \n")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("\n Reply = \nVARS ")), qPrintable(shown));
    QVERIFY2(shown.endsWith(QStringLiteral("\n13 Type mismatch")), qPrintable(shown));
    QCOMPARE(shown.count(QStringLiteral("13 Type mismatch")), 1);
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(ui().RepeatCheck->isChecked());
}

// In no-wait mode the send shows only "ZEBSend: VARS " until the reply arrives. ZEBReply returns 0
// instead of throwing, and the reply is still counted in RepliesRcvd.
void TestRepeatEngine::lettersAfterNoWaitReply()
{
    startRepeating(QStringLiteral("abc"), false);
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));

    // No-wait: the reply method shows the same line after its block; the reply was delivered, so
    // nothing goes back to the library that called.
    ui().Waited->setChecked(false);
    ui().ZEBSendOle->click();
    QVERIFY(replyObj());
    QCOMPARE(ui().receive->toPlainText(), QStringLiteral("ZEBSend: VARS "));
    qint16 result = -1;
    try {
        result = replyObj()->ZEBReply(0, 0, QStringLiteral("r"), QStringLiteral("*"), QStringLiteral("*"),
                                      m_window->clientContext(), QStringLiteral("1"));
    } catch (const GatewayError &error) {
        QFAIL(qPrintable(QStringLiteral("the reply method raised %1").arg(error.report())));
    }
    QCOMPARE(result, qint16(0));
    const QString shown = ui().receive->toPlainText().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QVERIFY2(shown.contains(QStringLiteral(" ZEBReply Complete \n")), qPrintable(shown));
    QVERIFY2(shown.endsWith(QStringLiteral("\n Reply = \nr\n13 Type mismatch")), qPrintable(shown));
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(!ui().SweeperTimer->isActive());
    QVERIFY(ui().RepeatCheck->isChecked());
    QCOMPARE(ui().RepliesRcvd->text(), QStringLiteral("Replies Received: 1"));
}

// In All mode a tick first steps to the next line and then sends it. From the last canned line,
// "ZEB VERSION", it wraps to index 0, "QDX BIND VERSION". The kind word is dropped from the
// request, so argument 3 holds "BIND VERSION".
void TestRepeatEngine::allWrapsAtLastCannedLine()
{
    QComboBox *list = ui().send_type[0];
    startRepeating(LongDelay, true);
    ui().Waited->setChecked(true);
    const int last = list->count() - 1;
    list->setCurrentIndex(last);
    QCOMPARE(list->currentText(), QStringLiteral("ZEB VERSION"));

    m_window->repeatEngine().Timer1_Timer();

    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(list->currentText(), QStringLiteral("QDX BIND VERSION"));
    // The whole line is highlighted in the edit field.
    QCOMPARE(list->lineEdit()->selectedText(), QStringLiteral("QDX BIND VERSION"));
    // The first line was sent, from fields refilled from it.
    const ScriptedGateway::Call *call = m_gateway->last();
    QVERIFY(call);
    QCOMPARE(call->operation, QStringLiteral("QDXSendWait"));
    QCOMPARE(call->args.at(3).toString(), QStringLiteral("BIND VERSION"));
    // The waited reply armed the next round.
    QVERIFY(ui().Timer1->isActive());
}

// With no line selected, the step lands on index 0. Without Waited, the request goes as QDXSend
// and appears in argument 2 rather than 3.
void TestRepeatEngine::allStartsAtFirstWhenNothingSelected()
{
    QComboBox *list = ui().send_type[0];
    startRepeating(LongDelay, true);
    list->setCurrentIndex(-1);
    m_window->repeatEngine().Timer1_Timer();
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(m_gateway->last()->operation, QStringLiteral("QDXSend"));
    QCOMPARE(m_gateway->last()->args.at(2).toString(), QStringLiteral("BIND VERSION"));
}

// Stepping from "ZEB LISTDEV DISK" gives "ZEB LISTDEV TYPE 51", sent as ZEBSendListdevWait with
// "TYPE 51". The next tick sends "TYPE 53".
void TestRepeatEngine::allStepsToNextLine()
{
    QComboBox *list = ui().send_type[0];
    startRepeating(LongDelay, true);
    ui().Waited->setChecked(true);
    list->setCurrentIndex(canned(QStringLiteral("ZEB LISTDEV DISK")));
    const int start = list->currentIndex();
    m_window->repeatEngine().Timer1_Timer();
    QCOMPARE(list->currentIndex(), start + 1);
    QCOMPARE(list->currentText(), QStringLiteral("ZEB LISTDEV TYPE 51"));
    QCOMPARE(m_gateway->last()->operation, QStringLiteral("ZEBSendListdevWait"));
    QCOMPARE(m_gateway->last()->args.at(3).toString(), QStringLiteral("TYPE 51"));
    m_window->repeatEngine().Timer1_Timer();
    QCOMPARE(list->currentIndex(), start + 2);
    QCOMPARE(m_gateway->last()->args.at(3).toString(), QStringLiteral("TYPE 53"));
}

// walkedList 1 means the custom list is stepped; 0 means the canned list is. A checked custom box
// with an empty list falls back to the canned list.
void TestRepeatEngine::listChoice_data()
{
    QTest::addColumn<bool>("useCustom");
    QTest::addColumn<QStringList>("customLines");
    QTest::addColumn<int>("walkedList");

    const QStringList two{QStringLiteral("SRV VARS"), QStringLiteral("ZEB STATUS")};
    QTest::newRow("custom on, lines") << true << two << 1;
    QTest::newRow("custom on, empty") << true << QStringList() << 0;
    QTest::newRow("custom off, lines") << false << two << 0;
}

// Custom list walked: index 0 steps to 1, "ZEB STATUS", sent as ZEBSendStatus, and the canned
// selection stays put. Otherwise the canned list steps from "QDX INFO" to "QDX STATUS SESSION" and
// goes out as QDXSend.
void TestRepeatEngine::listChoice()
{
    QFETCH(bool, useCustom);
    QFETCH(QStringList, customLines);
    QFETCH(int, walkedList);

    setCustomLines(customLines, customLines.isEmpty() ? -1 : 0);
    ui().CustomRequestCk->setChecked(useCustom);
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("QDX INFO")));
    const int cannedBefore = ui().send_type[0]->currentIndex();
    startRepeating(LongDelay, true);

    m_window->repeatEngine().Timer1_Timer();

    if (walkedList == 1) {
        QCOMPARE(ui().send_type[1]->currentIndex(), 1);
        QCOMPARE(ui().send_type[0]->currentIndex(), cannedBefore);
        QCOMPARE(m_gateway->last()->operation, QStringLiteral("ZEBSendStatus"));
        QCOMPARE(ui().send_type[1]->lineEdit()->selectedText(), QStringLiteral("ZEB STATUS"));
    } else {
        QCOMPARE(ui().send_type[0]->currentIndex(), cannedBefore + 1);
        QCOMPARE(ui().send_type[0]->currentText(), QStringLiteral("QDX STATUS SESSION"));
        QCOMPARE(m_gateway->last()->operation, QStringLiteral("QDXSend"));
        if (!customLines.isEmpty())
            QCOMPARE(ui().send_type[1]->currentIndex(), 0);
    }
}

// A one-line list steps from index 0 back to index 0. Each tick splits "ZEB PRIVATE HOV CPU 3"
// into command PRIVATE, CI HOV and request "CPU 3", overwriting whatever was typed into the
// fields.
void TestRepeatEngine::oneEntryCustomListRefilled()
{
    setCustomLines({QStringLiteral("ZEB PRIVATE HOV CPU 3")}, 0);
    ui().CustomRequestCk->setChecked(true);
    startRepeating(LongDelay, true);

    for (int round = 0; round < 3; ++round) {
        // The operator's edits between rounds do not survive: the one line is read again each time.
        ui().ZEBCommand->setText(QStringLiteral("STATUS"));
        ui().CI->setText(QStringLiteral("OTHER"));
        ui().REQUEST->setPlainText(QStringLiteral("edited"));
        m_window->repeatEngine().Timer1_Timer();
        QCOMPARE(ui().send_type[1]->currentIndex(), 0);
        QCOMPARE(ui().ZEBCommand->text(), QStringLiteral("PRIVATE"));
        QCOMPARE(ui().CI->text(), QStringLiteral("HOV"));
        QCOMPARE(ui().REQUEST->toPlainText(), QStringLiteral("CPU 3"));
        const ScriptedGateway::Call *call = m_gateway->last();
        QCOMPARE(call->operation, QStringLiteral("ZEBSendPrivate"));
        QCOMPARE(call->args.at(2).toString(), QStringLiteral("HOV"));
        QCOMPARE(call->args.at(3).toString(), QStringLiteral("CPU 3"));
    }
    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendPrivate")), 3);
}

// One mode never refills the fields, so the request sent each round is the command followed by the
// edited text: "VARS my edit". There are three sends: the click and two ticks.
void TestRepeatEngine::oneKeepsOperatorEdits()
{
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    const int position = ui().send_type[0]->currentIndex();
    startRepeating(LongDelay, false);
    ui().Waited->setChecked(true);
    ui().REQUEST->setPlainText(QStringLiteral("my edit"));

    ui().ZEBSendOle->click();
    QVERIFY(ui().Timer1->isActive());
    m_window->repeatEngine().Timer1_Timer();
    m_window->repeatEngine().Timer1_Timer();

    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendWait")), 3);
    for (const ScriptedGateway::Call &call : m_gateway->calls)
        QCOMPARE(call.args.at(3).toString(), QStringLiteral("VARS my edit"));
    QCOMPARE(ui().send_type[0]->currentIndex(), position);
    QCOMPARE(ui().REQUEST->toPlainText(), QStringLiteral("my edit"));
    // Each round counts on the same replay key.
    QCOMPARE(m_gateway->last()->args.at(5).toString(),
             QStringLiteral("KEY") + QString::number(position) + QStringLiteral(".3"));
}

// The hook runs inside the send and sees Timer1 already stopped. A send that takes longer than the
// delay therefore cannot have the tick fire into it.
void TestRepeatEngine::tickDisarmsBeforeSending()
{
    startRepeating(LongDelay, false);
    ui().Waited->setChecked(true);
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    m_window->DoRepeatCheck();
    QVERIFY(ui().Timer1->isActive());
    bool activeDuringSend = true;
    m_gateway->scripts[QStringLiteral("ZEBSendWait")].during = [&]() { activeDuringSend = ui().Timer1->isActive(); };
    m_window->repeatEngine().Timer1_Timer();
    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendWait")), 1);
    QVERIFY(!activeDuringSend);
}

// "FOO BAR" has a kind the engine does not send, so the tick selects it, sends nothing, keeps the
// sweeper picture hidden and re-arms at once. The next tick reaches "QDX INFO", whose request
// keeps a trailing blank: "INFO ".
void TestRepeatEngine::unknownKindSkipped()
{
    setCustomLines({QStringLiteral("ZEB VARS"), QStringLiteral("FOO BAR"), QStringLiteral("QDX INFO")}, 0);
    ui().CustomRequestCk->setChecked(true);
    startRepeating(LongDelay, true);

    m_window->repeatEngine().Timer1_Timer();
    QCOMPARE(ui().send_type[1]->currentIndex(), 1);
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("FOO"));
    QCOMPARE(sends(), 0);
    // Nothing went out, and the timer was armed again at once for the next line.
    QVERIFY(ui().Timer1->isActive());
    QVERIFY(ui().SweeperPic->isHidden());

    m_window->repeatEngine().Timer1_Timer();
    QCOMPARE(ui().send_type[1]->currentIndex(), 2);
    QCOMPARE(sends(), 1);
    QCOMPARE(m_gateway->last()->operation, QStringLiteral("QDXSend"));
    QCOMPARE(m_gateway->last()->args.at(2).toString(), QStringLiteral("INFO "));
}

// The hook calls the tick only during the first ZEBSendWait. That tick must not send; it re-arms
// the timer instead, so the count stays at 1 and the timer is active afterwards.
void TestRepeatEngine::tickDuringWaitedSendWaits()
{
    // A tick handled inside a waited send's wait (an earlier no-wait reply re-armed the timer) must
    // not start a second send in the middle of the first one.
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    ui().Waited->setChecked(true);
    startRepeating(LongDelay, false);
    m_gateway->scripts[QStringLiteral("ZEBSendWait")].during = [this] {
        if (m_gateway->count(QStringLiteral("ZEBSendWait")) == 1)
            m_window->repeatEngine().Timer1_Timer();
    };
    m_window->ZEBSendOle_Click();
    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendWait")), 1);
    QVERIFY2(ui().Timer1->isActive(), "the tick comes back after another delay");

    // Once the send is over, the tick sends as usual.
    m_window->repeatEngine().Timer1_Timer();
    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendWait")), 2);
}

// Only the first status decides: 3/19 and 5/0 stop the cycle when stop-on-error is set, and 0/7
// goes on. Without stop-on-error, an error still re-arms the timer.
void TestRepeatEngine::stopOnError_data()
{
    QTest::addColumn<bool>("waited");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<bool>("stopOnError");
    QTest::addColumn<bool>("armed");

    for (bool waited : {true, false}) {
        const char *mode = waited ? "waited" : "no-wait";
        QTest::addRow("%s, error, stop on error", mode) << waited << 3 << 19 << true << false;
        QTest::addRow("%s, error, go on", mode) << waited << 3 << 19 << false << true;
        QTest::addRow("%s, status 5, stop on error", mode) << waited << 5 << 0 << true << false;
        QTest::addRow("%s, success, stop on error", mode) << waited << 0 << 7 << true << true;
        QTest::addRow("%s, success", mode) << waited << 0 << 0 << false << true;
    }
}

// writeBack stores status and subStatus into arguments 0 and 1 of the waited call. In no-wait mode
// the same values arrive through ZEBReply instead. Either way pnlStatus shows the main status.
void TestRepeatEngine::stopOnError()
{
    QFETCH(bool, waited);
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(bool, stopOnError);
    QFETCH(bool, armed);

    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    startRepeating(LongDelay, false);
    ui().chkStopOnError->setChecked(stopOnError);
    ui().Waited->setChecked(waited);
    ScriptedGateway::Script script;
    script.writeBack = {{0, status}, {1, subStatus}};
    m_gateway->scripts[QStringLiteral("ZEBSendWait")] = script;

    ui().ZEBSendOle->click();
    if (!waited) {
        QVERIFY(!ui().Timer1->isActive()); // a no-wait send waits for its reply
        QVERIFY(replyObj());
        replyObj()->ZEBReply(qint16(status), qint16(subStatus), QStringLiteral("reply"), QStringLiteral("*"),
                             QStringLiteral("*"), m_window->clientContext(), QStringLiteral("7"));
    }

    QCOMPARE(ui().pnlStatus->text(), QString::number(status));
    QCOMPARE(ui().Timer1->isActive(), armed);
    // Stopping on an error leaves "Repeat" on: pressing Send again resumes.
    QVERIFY(ui().RepeatCheck->isChecked());
    QVERIFY(ui().StopRepeat->isEnabled());
}

// A nonzero result from the no-wait ZEBSend itself, here 7, is reported in the receive box, and no
// reply is awaited to re-arm the timer.
void TestRepeatEngine::noWaitSendFailureEndsCycle()
{
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    startRepeating(LongDelay, false);
    m_gateway->scripts[QStringLiteral("ZEBSend")].result = 7;
    ui().ZEBSendOle->click();
    QVERIFY(ui().receive->toPlainText().contains(QStringLiteral(" Error Status = 7")));
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(ui().RepeatCheck->isChecked());
}

// After StopRepeat, a late reply is still counted, but the unchecked box keeps it from arming a
// new round.
void TestRepeatEngine::stopWhileNoWaitReplyPending()
{
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    startRepeating(LongDelay, false);
    ui().ZEBSendOle->click();
    QVERIFY(ui().SweeperTimer->isActive()); // the reply is awaited

    ui().StopRepeat->click();
    QVERIFY(!ui().RepeatCheck->isChecked());
    replyObj()->ZEBReply(0, 0, QStringLiteral("late"), QStringLiteral("*"), QStringLiteral("*"),
                         m_window->clientContext(), QStringLiteral("1"));
    QCOMPARE(ui().RepliesRcvd->text(), QStringLiteral("Replies Received: 1"));
    QVERIFY(!ui().Timer1->isActive());
}

// A 1 ms delay lets the real timer run the cycle. In waited mode each send gets its reply before
// the next, so the sent and received counts are equal after Stop.
void TestRepeatEngine::waitedCycleRunsOnTimer()
{
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    startRepeating(QStringLiteral("1"), false);
    ui().Waited->setChecked(true);
    ui().ZEBSendOle->click();
    QTRY_VERIFY_WITH_TIMEOUT(m_gateway->count(QStringLiteral("ZEBSendWait")) >= 4, 20000);

    ui().StopRepeat->click();
    QVERIFY(!ui().Timer1->isActive());
    const int sent = m_gateway->count(QStringLiteral("ZEBSendWait"));
    QCOMPARE(m_window->state().RequestsSent(), sent);
    QCOMPARE(m_window->state().RepliesReceived(), sent);
}

// A random 12-character suffix gives each run a QDX name of its own. The kinds alternate ZEB, QDX,
// starting with ZEB because the first send uses the line the fields already held.
void TestRepeatEngine::embeddedCycleWalksCustomList()
{
    ScriptedGateway::uninstall();
    ui().QDXName->setText(QStringLiteral("rep") + QUuid::createUuid().toString(QUuid::Id128).left(12));
    setCustomLines({QStringLiteral("ZEB VARS"), QStringLiteral("QDX INFO")}, 0);
    ui().CustomRequestCk->setChecked(true);
    startRepeating(QStringLiteral("1"), true);

    QStringList kinds;
    connect(m_window.get(), &MainWindow::sendInvoked, this, [&]() { kinds.append(m_window->state().RequestKind()); });
    ui().ZEBSendOle->click();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->state().RepliesReceived() >= 5, 30000);
    ui().StopRepeat->click();

    // The first send is the line the fields held; every tick then steps to the other line.
    QVERIFY(kinds.size() >= 5);
    for (int i = 0; i < kinds.size(); ++i)
        QCOMPARE(kinds.at(i), i % 2 == 0 ? QStringLiteral("ZEB") : QStringLiteral("QDX"));
    // One request of its own at a time: the next goes out only after the previous reply.
    const ConsoleState &state = m_window->state();
    QVERIFY(state.RequestsSent() - state.RepliesReceived() <= 1);
    QCOMPARE(state.RequestsSent(), qint32(kinds.size()));
}

// StopRepeat is clicked right after the first send. The one reply still arrives and is counted,
// but no second send follows and the timer stays idle.
void TestRepeatEngine::embeddedStopWhilePending()
{
    ScriptedGateway::uninstall();
    ui().QDXName->setText(QStringLiteral("rep") + QUuid::createUuid().toString(QUuid::Id128).left(12));
    ui().send_type[0]->setCurrentIndex(canned(QStringLiteral("ZEB VARS")));
    ui().REQUEST->setPlainText(QStringLiteral("!delay=300"));
    startRepeating(QStringLiteral("1"), false);
    QSignalSpy sent(m_window.get(), &MainWindow::sendInvoked);

    ui().ZEBSendOle->click();
    ui().StopRepeat->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_window->state().RepliesReceived(), 1, 20000);
    QVERIFY(!ui().Timer1->isActive());
    QCOMPARE(sent.count(), 1);
}

QTEST_MAIN(TestRepeatEngine)
#include "test_repeat_engine.moc"
