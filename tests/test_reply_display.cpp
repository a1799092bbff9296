/*
 * Checks the console's reply display: the reply counter's wrap, the panel look and time-out rules,
 * counter captions, the reply and error blocks of each ReplyVariants entry, and
 * SendController::decodeReplyStatus working against real labels. DisplayFixture builds a
 * ConsoleState, a PanelsView over MainUi labels and a SendController that uses both. A decode
 * updates the state's counters and reaches the labels through the view's showReplyStatus and
 * showCounters, which hand them to ReplyPanels. QTEST_MAIN creates a full application, which the
 * labels, the palette and widget grabbing need.
 */
#include "kelvo/console/console_state.h"
#include "kelvo/console/console_view.h"
#include "kelvo/console/reply_display.h"
#include "kelvo/console/send_controller.h"
#include "kelvo/main_ui.h"
#include "kelvo/reply_panels.h"
#include "requests/reply_variants.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <limits>
#include <memory>

// Registers Variant for use as a QTest column type in consoleBlocks.
Q_DECLARE_METATYPE(ReplyBlock::Variant)

namespace {

// The window's side of the view, as the main window has it: the status and counter panels painted.
class PanelsView final : public ConsoleView
{
public:
    // Only a reference to the MainUi is kept, so the MainUi must outlive the view; DisplayFixture
    // declares ui before view for this reason.
    explicit PanelsView(MainUi &ui)
        : m_ui(ui)
    {
    }
    // The request-side getters return fixed empty or default answers, because these tests only
    // exercise how replies are shown.
    QString qdxName() const override { return {}; }
    QString zebCommand() const override { return {}; }
    QString ci() const override { return {}; }
    QString requestText() const override { return {}; }
    QString vondrel() const override { return {}; }
    QString server() const override { return {}; }
    QString timeoutText() const override { return {}; }
    bool waited() const override { return true; }
    bool stopOnError() const override { return false; }
    int cannedPosition() const override { return -1; }
    void showReplyText(const QString &) override { }
    void appendReplyLine(const QString &) override { }
    // Clearing the outcome resets the status panels through ReplyPanels, the same call
    // resetStatusPanels tests directly.
    void clearOutcome() override { ReplyPanels::resetStatusPanels(m_ui); }
    void showReturnCode(const QString &) override { }
    void showRequestId(const QString &) override { }
    void showReplyStatus(const QString &status, const QString &subStatus, bool failed) override
    {
        ReplyPanels::showStatus(m_ui, status, subStatus, failed);
    }
    void showCounters(const QString &requestsSent, const QString &repliesReceived,
                      const QString &waitedTimeouts) override
    {
        ReplyPanels::showCounters(m_ui, requestsSent, repliesReceived, waitedTimeouts);
    }

private:
    MainUi &m_ui;
};

// Just the controls the reply display writes to, behind the send controller that decodes a reply.
struct DisplayFixture
{
    // host is the parent of every label built in the constructor, so it deletes them. As the first
    // member it is destroyed last, after everything that points at the labels.
    QWidget host;
    MainUi ui;
    ConsoleState state;
    // Members are built in declaration order, so ui exists before view binds to it, and state and
    // view exist before controller takes them.
    PanelsView view{ui};
    SendController controller{state, view};

    // Per the decode rows below, the result is true when the status is nonzero, whatever the
    // substatus.
    bool decode(qint16 status, qint16 substatus) { return controller.decodeReplyStatus(status, substatus); }
    // Counts replies until `count` have come back (none of them a time-out).
    void receiveUntil(qint32 count)
    {
        // The count is reached by counting replies one at a time, so receiveUntil(41) makes 41
        // noteReply calls and receiveUntil(1000000) makes a million.
        while (state.RepliesReceived() != count)
            state.noteReply(0, 0);
    }

    // Only the labels these tests read are created. Their initial captions match the zero-counter
    // texts.
    DisplayFixture()
    {
        ui.pnlStatus = new QLabel(&host);
        ui.pnlSubstatus = new QLabel(&host);
        ui.ReqSent = new QLabel(QStringLiteral("Requests Sent: 0"), &host);
        ui.RepliesRcvd = new QLabel(QStringLiteral("Replies Received: 0"), &host);
        ui.Timeouts = new QLabel(QStringLiteral("Waited Timeouts: 0"), &host);
        for (QLabel *panel : {ui.pnlStatus, ui.pnlSubstatus}) {
            // The status panels get a sunken frame and a 60×20 size, so that grab() in
            // panelsPaintTheirColours renders a real area and pixel (5, 4) lies inside the frame.
            panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            panel->resize(60, 20);
        }
    }
};

// The application palette's button colour is what a panel shows when the reply is not an error.
QColor buttonFace()
{
    return QApplication::palette().color(QPalette::Button);
}

} // namespace

class TestReplyDisplay final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void counterWrap_data();
    void counterWrap();
    void counterRunsThroughTheWrapOnce();
    void panelLookAndTimeout_data();
    void panelLookAndTimeout();
    void captions();

    void consoleBlocks_data();
    void consoleBlocks();
    void errorBlocks();

    void decodeReplyStatus_data();
    void decodeReplyStatus();
    void decodeCountsEveryReply();
    void panelsPaintTheirColours();
    void resetStatusPanels();
};

// The counter counts up to 1000001 and the next bump goes to 1, not 0. Any value above 1000001, up
// to the qint32 maximum, also goes to 1, while negative values just count up.
void TestReplyDisplay::counterWrap_data()
{
    QTest::addColumn<qint32>("before");
    QTest::addColumn<qint32>("after");
    QTest::newRow("0 -> 1") << 0 << 1;
    QTest::newRow("1 -> 2") << 1 << 2;
    QTest::newRow("999999 -> 1000000") << 999999 << 1000000;
    QTest::newRow("1000000 -> 1000001, not yet wrapped") << 1000000 << 1000001;
    QTest::newRow("1000001 -> 1") << 1000001 << 1;
    QTest::newRow("far beyond wraps too") << std::numeric_limits<qint32>::max() << 1;
    QTest::newRow("negative just counts up") << -5 << -4;
}

void TestReplyDisplay::counterWrap()
{
    QFETCH(qint32, before);
    QFETCH(qint32, after);
    qint32 counter = before;
    ReplyDisplay::bumpCounterByOne(counter);
    QCOMPARE(counter, after);
}

void TestReplyDisplay::counterRunsThroughTheWrapOnce()
{
    // Starting two below the threshold, five bumps cross the wrap once: 999999, 1000000, 1000001,
    // then 1 and 2.
    qint32 counter = 999998;
    QList<qint32> seen;
    for (int i = 0; i < 5; ++i) {
        ReplyDisplay::bumpCounterByOne(counter);
        seen.append(counter);
    }
    QCOMPARE(seen, (QList<qint32>{999999, 1000000, 1000001, 1, 2}));
}

void TestReplyDisplay::panelLookAndTimeout_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("substatus");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("timeout");
    QTest::newRow("0/5") << 0 << 5 << false << false;
    // Any nonzero status gives the error look. A waited time-out needs exactly status 3 with
    // substatus 19, so 3/18, 0/19 and the reversed 19/3 are not time-outs.
    QTest::newRow("3/19 is the time-out") << 3 << 19 << true << true;
    QTest::newRow("3/18") << 3 << 18 << true << false;
    QTest::newRow("0/19") << 0 << 19 << false << false;
    QTest::newRow("-1/4") << -1 << 4 << true << false;
    QTest::newRow("0/7") << 0 << 7 << false << false;
    QTest::newRow("-32768/0") << -32768 << 0 << true << false;
    QTest::newRow("19/3 reversed") << 19 << 3 << true << false;
}

void TestReplyDisplay::panelLookAndTimeout()
{
    QFETCH(int, status);
    QFETCH(int, substatus);
    QFETCH(bool, error);
    QFETCH(bool, timeout);
    const auto look = ReplyDisplay::panelLookFor(qint16(status));
    QCOMPARE(look == ReplyDisplay::PanelLook::Error, error);
    QCOMPARE(ReplyDisplay::isWaitedTimeout(qint16(status), qint16(substatus)), timeout);
    QPalette palette;
    // A palette with a distinct button colour shows that the normal background comes from the
    // palette passed in, not from a fixed colour.
    palette.setColor(QPalette::Button, QColor(10, 20, 30));
    // An error panel is red with white text; a normal panel takes the palette's button colour with
    // black text.
    QCOMPARE(ReplyPanels::panelBackground(look, palette), error ? QColor(255, 0, 0) : QColor(10, 20, 30));
    QCOMPARE(ReplyPanels::panelText(look), error ? QColor(255, 255, 255) : QColor(0, 0, 0));
}

void TestReplyDisplay::captions()
{
    QCOMPARE(ReplyDisplay::requestsSentCaption(0), QStringLiteral("Requests Sent: 0"));
    QCOMPARE(ReplyDisplay::repliesReceivedCaption(1000001), QStringLiteral("Replies Received: 1000001"));
    // Captions print the counter as it stands, negative values included.
    QCOMPARE(ReplyDisplay::waitedTimeoutsCaption(-3), QStringLiteral("Waited Timeouts: -3"));
}

void TestReplyDisplay::consoleBlocks_data()
{
    QTest::addColumn<ReplyBlock::Variant>("variant");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("substatus");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // t is how QTime(7, 8, 9) is stamped, and n is the CRLF placed between the lines of a block.
    const QString t = QStringLiteral("07:08:09");
    const QString n = QStringLiteral("\r\n");
    // Replies to no-wait requests.
    QTest::newRow("QDXReply") << ReplyVariants::QDXReply << 0 << 0 << QStringList{} << QStringLiteral("INFO ok")
                              << t + " QDXReply Complete " + n + " ReplyStatus = 0" + n + " ReplySubStatus = 0" + n
                                     + " Reply = " + n + "INFO ok";
    // Negative status and substatus values are printed with their sign.
    QTest::newRow("SRVReply, negative status")
        << ReplyVariants::SRVReply << -1 << -20 << QStringList{"VON", "SRV1"} << QStringLiteral("x")
        << t + " SRVReply Complete " + n + " ReplyStatus = -1" + n + " ReplySubStatus = -20" + n + " Vondrel = VON" + n
               + " Server = SRV1" + n + " Reply = " + n + "x";
    QTest::newRow("ZEBReply, empty everything")
        << ReplyVariants::ZEBReply << 0 << 0 << QStringList{"", ""} << QString()
        << t + " ZEBReply Complete " + n + " ReplyStatus = 0" + n + " ReplySubStatus = 0" + n + " Vondrel = " + n
               + " Server = " + n + " Reply = " + n;
    // The ZEBReplyStatus, Listdev, Private and Share variants use the compact "ReplyStatus="
    // label; QDXReply, SRVReply and ZEBReply keep " ReplyStatus = ".
    QTest::newRow("ZEBReplyStatus, compact status label")
        << ReplyVariants::ZEBReplyStatus << 5 << 1 << QStringList{"*", "*"} << QStringLiteral("up")
        << t + " ZEBReplyStatus Complete " + n + " ReplyStatus= 5" + n + " ReplySubStatus = 1" + n + " Vondrel = *" + n
               + " Server = *" + n + " Reply = " + n + "up";
    QTest::newRow("ZEBReplyListdev") << ReplyVariants::ZEBReplyListdev << 0 << 0
                                     << QStringList{"0", "Tag", "@@TERM", "*", "*"} << QStringLiteral("line1\r\nline2")
                                     << t + " ZEBReplyListdev Complete " + n + " ReplyStatus= 0" + n
                                            + " ReplySubStatus = 0" + n + " CacheIndex = 0" + n + " Tag = Tag" + n
                                            + " Term = @@TERM" + n + " Vondrel = *" + n + " Server = *" + n
                                            + " Reply = " + n + "line1\r\nline2";
    QTest::newRow("ZEBReplyPrivate, empty fields")
        << ReplyVariants::ZEBReplyPrivate << 3 << 19 << QStringList{"HOV", "", "", "", "", ""} << QString()
        << t + " ZEBReplyPrivate Complete " + n + " ReplyStatus= 3" + n + " ReplySubStatus = 19" + n + " CI = HOV" + n
               + " CacheIndex = " + n + " Tag = " + n + " Term = " + n + " Vondrel = " + n + " Server = " + n
               + " Reply = " + n;
    // The extremes of qint16 go into the block unchanged.
    QTest::newRow("ZEBReplyShare") << ReplyVariants::ZEBReplyShare << -32768 << 32767
                                   << QStringList{"HOV", "60", "1", "T", "@@", "V", "S"} << QStringLiteral("set")
                                   << t + " ZEBReplyShare Complete " + n + " ReplyStatus= -32768" + n
                                          + " ReplySubStatus = 32767" + n + " CI = HOV" + n + " AgeGen = 60" + n
                                          + " CacheIndex = 1" + n + " Tag = T" + n + " Term = @@" + n + " Vondrel = V"
                                          + n + " Server = S" + n + " Reply = " + n + "set";
    // Replies of waited sends.
    QTest::newRow("QDXSendWait") << ReplyVariants::QDXSendWait << 0 << 0 << QStringList{} << QStringLiteral("INFO ")
                                 << t + " QDXSendWait Complete " + n + " ReplyStatus = 0" + n + " ReplySubStatus = 0"
                                        + n + " Reply = " + n + "INFO ";
    // Each waited variant adds a Key field after the fields of its no-wait counterpart, and the
    // compact label follows the same split as the no-wait variants.
    QTest::newRow("SRVSendWait") << ReplyVariants::SRVSendWait << 0 << 2 << QStringList{"V", "S", "KEY3.1"}
                                 << QStringLiteral("VARS ")
                                 << t + " SRVSendWait Complete " + n + " ReplyStatus = 0" + n + " ReplySubStatus = 2"
                                        + n + " Vondrel = V" + n + " Server = S" + n + " Key = KEY3.1" + n
                                        + " Reply = " + n + "VARS ";
    QTest::newRow("ZEBSendWait") << ReplyVariants::ZEBSendWait << 0 << 0 << QStringList{"*", "*", "KEY30.2"}
                                 << QStringLiteral("VERSION ")
                                 << t + " ZEBSendWait Complete " + n + " ReplyStatus = 0" + n + " ReplySubStatus = 0"
                                        + n + " Vondrel = *" + n + " Server = *" + n + " Key = KEY30.2" + n
                                        + " Reply = " + n + "VERSION ";
    QTest::newRow("ZEBSendStatusWait") << ReplyVariants::ZEBSendStatusWait << 0 << 0 << QStringList{"*", "*", ""}
                                       << QStringLiteral("*")
                                       << t + " ZEBSendStatusWait Complete " + n + " ReplyStatus= 0" + n
                                              + " ReplySubStatus = 0" + n + " Vondrel = *" + n + " Server = *" + n
                                              + " Key = " + n + " Reply = " + n + "*";
    QTest::newRow("ZEBSendListdevWait") << ReplyVariants::ZEBSendListdevWait << 0 << 0
                                        << QStringList{"0", "Tag", "@@TERM", "*", "*", "KEY6.1"}
                                        << QStringLiteral("TYPE 51")
                                        << t + " ZEBSendListdevWait Complete " + n + " ReplyStatus= 0" + n
                                               + " ReplySubStatus = 0" + n + " CacheIndex = 0" + n + " Tag = Tag" + n
                                               + " Term = @@TERM" + n + " Vondrel = *" + n + " Server = *" + n
                                               + " Key = KEY6.1" + n + " Reply = " + n + "TYPE 51";
    // A backslash in the reply text passes through unchanged.
    QTest::newRow("ZEBSendPrivateWait") << ReplyVariants::ZEBSendPrivateWait << 0 << 0
                                        << QStringList{"HOV", "0", "Tag", "@@TERM", "*", "*", "KEY9.1"}
                                        << QStringLiteral("CPU \\*")
                                        << t + " ZEBSendPrivateWait Complete " + n + " ReplyStatus= 0" + n
                                               + " ReplySubStatus = 0" + n + " CI = HOV" + n + " CacheIndex = 0" + n
                                               + " Tag = Tag" + n + " Term = @@TERM" + n + " Vondrel = *" + n
                                               + " Server = *" + n + " Key = KEY9.1" + n + " Reply = " + n + "CPU \\*";
    QTest::newRow("ZEBSendShareWait") << ReplyVariants::ZEBSendShareWait << 0 << 0
                                      << QStringList{"HOV", "0", "0", "Tag", "@@TERM", "*", "*", "KEY24.1"}
                                      << QStringLiteral("SET")
                                      << t + " ZEBSendShareWait Complete " + n + " ReplyStatus= 0" + n
                                             + " ReplySubStatus = 0" + n + " CI = HOV" + n + " AgeGen = 0" + n
                                             + " CacheIndex = 0" + n + " Tag = Tag" + n + " Term = @@TERM" + n
                                             + " Vondrel = *" + n + " Server = *" + n + " Key = KEY24.1" + n
                                             + " Reply = " + n + "SET";
}

void TestReplyDisplay::consoleBlocks()
{
    QFETCH(ReplyBlock::Variant, variant);
    QFETCH(int, status);
    QFETCH(int, substatus);
    QFETCH(QStringList, values);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(ReplyBlock::build(QTime(7, 8, 9), variant, qint16(status), qint16(substatus), values, text), expected);
}

void TestReplyDisplay::errorBlocks()
{
    // A waited error block puts the status in its head line, then the substatus and the " Error
    // Text = " label before the text. An empty text leaves the block ending in CRLF.
    QCOMPARE(ReplyVariants::waitedErrorBlock(QTime(13, 0, 5), 3, 19, u"Timed out"),
             QStringLiteral("13:00:05 Error ReplyStatus = 3\r\n ReplySubStatus = 19\r\n Error Text = \r\nTimed out"));
    QCOMPARE(ReplyVariants::waitedErrorBlock(QTime(0, 0, 0), -2, -7, u""),
             QStringLiteral("00:00:00 Error ReplyStatus = -2\r\n ReplySubStatus = -7\r\n Error Text = \r\n"));
    // A failure of a no-wait send has no substatus line: just the status head, the " Error Text =
    // " label and the text.
    QCOMPARE(ReplyVariants::noWaitFailureBlock(QTime(23, 59, 59), -12, u"no gateway"),
             QStringLiteral("23:59:59 Error Status = -12\r\n Error Text = \r\nno gateway"));
    QCOMPARE(ReplyVariants::noWaitFailureBlock(QTime(1, 2, 3), 7, QString()),
             QStringLiteral("01:02:03 Error Status = 7\r\n Error Text = \r\n"));
}

void TestReplyDisplay::decodeReplyStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("substatus");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("timeouts");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QString>("substatusText");
    // Plain string literals convert to QString as they are streamed into the QString columns.
    QTest::newRow("0/5 success") << 0 << 5 << false << 0 << "0"
                                 << "5";
    QTest::newRow("3/19 time-out") << 3 << 19 << true << 1 << "3"
                                   << "19";
    QTest::newRow("3/18 no time-out") << 3 << 18 << true << 0 << "3"
                                      << "18";
    QTest::newRow("0/19 no time-out") << 0 << 19 << false << 0 << "0"
                                      << "19";
    QTest::newRow("-1/4 negative status") << -1 << 4 << true << 0 << "-1"
                                          << "4";
    QTest::newRow("0/7 substatus alone is no error") << 0 << 7 << false << 0 << "0"
                                                     << "7";
    // The substatus panel follows the status: with status 5 it is painted as an error too, even
    // with substatus 0.
    QTest::newRow("5/0 substatus panel follows status") << 5 << 0 << true << 0 << "5"
                                                        << "0";
    QTest::newRow("0/-3 negative substatus") << 0 << -3 << false << 0 << "0"
                                             << "-3";
}

void TestReplyDisplay::decodeReplyStatus()
{
    QFETCH(int, status);
    QFETCH(int, substatus);
    QFETCH(bool, result);
    QFETCH(int, timeouts);
    QFETCH(QString, statusText);
    QFETCH(QString, substatusText);

    DisplayFixture f;
    // The counters are preloaded to 41 replies and 50 requests, so the checks below show that one
    // decode counts one reply (41 to 42) and leaves the sent count at 50.
    f.receiveUntil(41);
    while (f.state.RequestsSent() != 50)
        f.state.noteRequestSent();
    QCOMPARE(f.decode(qint16(status), qint16(substatus)), result);

    QCOMPARE(f.ui.pnlStatus->text(), statusText);
    QCOMPARE(f.ui.pnlSubstatus->text(), substatusText);
    // Both panels share one look, taken from the status: red with white text on an error,
    // otherwise the button face with black text.
    const QColor background = result ? QColor(255, 0, 0) : buttonFace();
    const QColor text = result ? QColor(Qt::white) : QColor(Qt::black);
    for (QLabel *panel : {f.ui.pnlStatus, f.ui.pnlSubstatus}) {
        QCOMPARE(panel->palette().color(QPalette::Window), background);
        QCOMPARE(panel->palette().color(QPalette::WindowText), text);
        // A QLabel paints its Window colour only when autoFillBackground is on, so the palette
        // alone would not show.
        QVERIFY(panel->autoFillBackground());
    }
    QCOMPARE(f.state.RepliesReceived(), 42);
    QCOMPARE(f.state.WaitedTimeouts(), timeouts);
    QCOMPARE(f.state.RequestsSent(), 50);
    // The captions are rewritten from the state's counters through the view's showCounters.
    QCOMPARE(f.ui.RepliesRcvd->text(), QStringLiteral("Replies Received: 42"));
    QCOMPARE(f.ui.Timeouts->text(), QStringLiteral("Waited Timeouts: %1").arg(timeouts));
    QCOMPARE(f.ui.ReqSent->text(), QStringLiteral("Requests Sent: 50"));
}

void TestReplyDisplay::decodeCountsEveryReply()
{
    DisplayFixture f;
    f.receiveUntil(1000000);
    // Two of the three decodes are 3/19, so the time-out count reaches 2 while the reply count
    // crosses its wrap.
    f.decode(3, 19);
    f.decode(0, 0);
    f.decode(3, 19);
    QCOMPARE(f.state.RepliesReceived(), 2); // 1000001, then the wrap to 1, then 2
    QCOMPARE(f.state.WaitedTimeouts(), 2);
    QCOMPARE(f.ui.RepliesRcvd->text(), QStringLiteral("Replies Received: 2"));
    // The last reply's colours stay: red after a time-out.
    QCOMPARE(f.ui.pnlSubstatus->palette().color(QPalette::Window), QColor(255, 0, 0));
}

void TestReplyDisplay::panelsPaintTheirColours()
{
    // The palette alone is not enough: the panel must really paint its background.
    DisplayFixture f;
    f.decode(3, 19);
    // grab() renders the label into a pixmap, so the pixel shows the colour actually painted, not
    // just the palette entry.
    const QImage red = f.ui.pnlStatus->grab().toImage();
    QCOMPARE(red.pixelColor(5, 4), QColor(255, 0, 0));
    // 0/19 is not an error, so the panels go back to the normal button face after the red
    // time-out.
    f.decode(0, 19);
    const QImage normal = f.ui.pnlSubstatus->grab().toImage();
    QCOMPARE(normal.pixelColor(5, 4), buttonFace());
}

void TestReplyDisplay::resetStatusPanels()
{
    DisplayFixture f;
    f.decode(-1, 2);
    // Resetting clears both panels' text and restores the normal colours, even after an error
    // reply.
    ReplyPanels::resetStatusPanels(f.ui);
    for (QLabel *panel : {f.ui.pnlStatus, f.ui.pnlSubstatus}) {
        QVERIFY(panel->text().isEmpty());
        QCOMPARE(panel->palette().color(QPalette::Window), buttonFace());
        QCOMPARE(panel->palette().color(QPalette::WindowText), QColor(Qt::black));
    }
    QCOMPARE(f.state.RepliesReceived(), 1); // resetting counts nothing
}

// QTEST_MAIN creates a full application object, which QLabel widgets, the application palette and
// grab() need.
QTEST_MAIN(TestReplyDisplay)
#include "test_reply_display.moc"
