// The console's main window at start-up: its controls, their places and texts, and its request lists.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/console/canned_list_rules.h"
#include "kelvo/console/console_state.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/main_window.h"
#include "tests/support/console_window.h"
#include "tests/support/scripted_gateway.h"
#include "tests/support/text_fit.h"
#include "tests/support/widest_counters.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace {

// The canned lines in ascending order without regard to case.
const QStringList SortedCannedLines = {
    QStringLiteral("QDX BIND VERSION"),
    QStringLiteral("QDX INFO"),
    QStringLiteral("QDX STATUS SESSION"),
    QStringLiteral("QDX VERSION"),
    QStringLiteral("SRV STATUS KASTRUM"),
    QStringLiteral("SRV VARS"),
    QStringLiteral("ZEB LISTDEV DISK"),
    QStringLiteral("ZEB LISTDEV TYPE 51"),
    QStringLiteral("ZEB LISTDEV TYPE 53"),
    QStringLiteral("ZEB LISTDEV TYPE 63"),
    QStringLiteral("ZEB PRIVATE HOV CPU \\*"),
    QStringLiteral("ZEB PRIVATE HOV CPU \\*,RAW"),
    QStringLiteral("ZEB PRIVATE HOV CPU \\*,RAW,TAB"),
    QStringLiteral("ZEB PRIVATE HOV LH \\*"),
    QStringLiteral("ZEB PRIVATE HOV LH \\*,RAW"),
    QStringLiteral("ZEB PRIVATE HOV LH \\*,RAW,TAB"),
    QStringLiteral("ZEB PRIVATE HOV OMF \\*"),
    QStringLiteral("ZEB PRIVATE HOV OMF \\*,RAW"),
    QStringLiteral("ZEB PRIVATE HOV PROCESS \\*,E3"),
    QStringLiteral("ZEB PRIVATE HOV PROCESS \\*,E3,RAW"),
    QStringLiteral("ZEB PRIVATE HOV PROCESS \\*,E3,RAW,TAB"),
    QStringLiteral("ZEB PRIVATE MIRT:=mirt STARTUP \"*,short\""),
    QStringLiteral("ZEB PRIVATE SKAV:=skav CPU 0"),
    QStringLiteral("ZEB PRIVATE SKAV:=skav CPU 1"),
    QStringLiteral("ZEB SHARE HOV CPU \\*"),
    QStringLiteral("ZEB SHARE HOV SET"),
    QStringLiteral("ZEB STATUS"),
    QStringLiteral("ZEB STATUS *"),
    QStringLiteral("ZEB STATUS KASTRUM"),
    QStringLiteral("ZEB STATUS LUMORA"),
    QStringLiteral("ZEB STATUS VEK"),
    QStringLiteral("ZEB STATUS VONDREL"),
    QStringLiteral("ZEB VARS"),
    QStringLiteral("ZEB VERSION"),
};

} // namespace

// A Qt Test class: each private slot is one test, and Qt Test runs init before and cleanup after
// every one of them, so no test sees state left by another.
class TestMainWindowStartup final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Builds a fresh scripted gateway and a fresh window for each test.
    void init();
    // Tears down in the reverse order of init.
    void cleanup();

    // Checks the first list's contents and order after start-up, and that the second list starts
    // empty.
    void cannedListAfterStartUp();
    void requestFieldsShowQdxInfo();
    void defaultsAndInitialState();
    void captionCarriesTickAndVersion();
    void captionWithMinorZero();
    void everyControlIsNamed();
    void controlsKeepTheirDesignPlaces();
    void textsFitTheirRoom();
    void widestCountersFit();
    void wrappingBoxesBreakAnywhere();
    void sessionButtonsStartDisabled();

    // The remaining tests cover how adding to and selecting from the canned list reaches the
    // window's selection handler.
    void addingALineSelectsNothing();
    void codeSelectionRunsHandlerOnce();
    void operatorSelectionRunsHandlerOnce();
    void enterInCannedListDoesNothing();

private:
    // Kept so that a test can hand the same scripted gateway to support code such as
    // showWidestCounters.
    std::shared_ptr<ScriptedGateway> m_gateway;
    // Held by unique_ptr so cleanup can destroy the window at a chosen point, before the gateway
    // goes away.
    std::unique_ptr<MainWindow> m_window;
    // Valid only between init and cleanup, because it dereferences m_window.
    MainUi &ui() { return m_window->ui(); }
};

void TestMainWindowStartup::init()
{
    // Sends from these tests reach a scripted gateway, never a real one.
    m_gateway = ScriptedGateway::install();
    // The window is created only after the scripted gateway is installed, so its construction
    // already finds the scripted gateway in place.
    m_window = std::make_unique<MainWindow>(quietOptions());
}

void TestMainWindowStartup::cleanup()
{
    // The window is destroyed before the gateway is uninstalled, so it never outlives the gateway
    // it was built against.
    m_window.reset();
    ScriptedGateway::uninstall();
}

// ---- start-up ---------------------------------------------------------------------------------------

void TestMainWindowStartup::cannedListAfterStartUp()
{
    // The list must hold exactly the sorted canned lines, in that order.
    QCOMPARE(comboItems(ui().send_type[0]), SortedCannedLines);
    // The count matches the size of SortedCannedLines.
    QCOMPARE(ui().send_type[0]->count(), 34);
    // Added in the documented order, kept sorted by the window itself.
    QStringList added = CannedListRules::cannedRequestLines();
    // The rules supply the same 34 lines, but not sorted: the first one is QDX INFO, although QDX
    // BIND VERSION sorts ahead of it.
    QCOMPARE(added.size(), 34);
    QCOMPARE(added.first(), QStringLiteral("QDX INFO"));
    // Sorting the rules' lines case-insensitively has to give the combo's contents, which shows
    // the window did the sorting itself.
    std::sort(added.begin(), added.end(),
              [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    QCOMPARE(added, SortedCannedLines);
    // The second request list starts with no items and no text.
    QCOMPARE(ui().send_type[1]->count(), 0);
    QVERIFY(ui().send_type[1]->currentText().isEmpty());
}

void TestMainWindowStartup::requestFieldsShowQdxInfo()
{
    // Index 1, not 0: QDX INFO sorts second, after QDX BIND VERSION, yet it is the selected line.
    QCOMPARE(ui().send_type[0]->currentIndex(), 1);
    QCOMPARE(ui().send_type[0]->currentText(), QStringLiteral("QDX INFO"));
    // The selected line is split up: "QDX INFO" gives the kind QDX and the command INFO, and
    // leaves nothing for REQUEST.
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("QDX"));
    QCOMPARE(ui().ZEBCommand->text(), QStringLiteral("INFO"));
    QCOMPARE(ui().REQUEST->toPlainText(), QString());
    QCOMPARE(ui().CI->text(), QString()); // a QDX line leaves CI as it was
}

void TestMainWindowStartup::defaultsAndInitialState()
{
    // Checks the defaults the window shows when it opens.
    MainWindow &w = *m_window;
    QVERIFY(w.isVisible());
    QCOMPARE(ui().timer1delay->text(), QStringLiteral("1000"));
    QCOMPARE(ui().Timeoutbox->text(), QStringLiteral("60"));
    QCOMPARE(ui().Vondrel->text(), QStringLiteral("*"));
    QCOMPARE(ui().serverclass->text(), QStringLiteral("*"));
    // The window state holds a CR LF pair as its line ending.
    QCOMPARE(w.state().CrLf(), QStringLiteral("\r\n"));
    // The minimum size is stored as qint16 twips of the window's outer size, so the comparison
    // casts to that type.
    QCOMPARE(w.state().MinWidth(), qint16(w.outerWidthTwips()));
    QCOMPARE(w.state().MinHeight(), qint16(w.outerHeightTwips()));
    // The design width, to the pixel of the console's twips scale.
    QVERIFY(qAbs(w.outerWidthTwips() - MainWindow::DesignWidthTwips) <= w.twips().fromPixelsX(1) / 2 + 1);
    // Height is bounded only from below: the window may be taller than the design, but not shorter
    // by more than about half a pixel.
    QVERIFY(w.outerHeightTwips() >= MainWindow::DesignHeightTwips - w.twips().fromPixelsY(1) / 2 - 1);
    // All four counters start at zero.
    QCOMPARE(ui().ReqSent->text(), QStringLiteral("Requests Sent: 0"));
    QCOMPARE(ui().RepliesRcvd->text(), QStringLiteral("Replies Received: 0"));
    QCOMPARE(ui().Timeouts->text(), QStringLiteral("Waited Timeouts: 0"));
    QCOMPARE(ui().lblRequestsCanceled->text(), QStringLiteral("Req Canceled: 0"));
    // All six status values start as "<None>".
    for (QLabel *value : {ui().lblRequestTag, ui().lblUserID, ui().lblZEBID, ui().lblQDepth, ui().lblRecordReplayState,
                          ui().lblSessionState})
        QCOMPARE(value->text(), QStringLiteral("<None>"));
    // Of the repeat options, only RepeatOne starts checked.
    QVERIFY(ui().RepeatOne->isChecked());
    QVERIFY(!ui().RepeatAll->isChecked());
    QVERIFY(!ui().RepeatCheck->isChecked());
    QVERIFY(!ui().Waited->isChecked());
    QVERIFY(!ui().chkStopOnError->isChecked());
    QVERIFY(!ui().CustomRequestCk->isChecked());
    QCOMPARE(ui().Custom_Btn->text(), QStringLiteral(">>"));
    QCOMPARE(ui().Waited->text(), QStringLiteral("Waited "));
    QCOMPARE(ui().MenuL2_File[0]->text(), QStringLiteral("Exit "));

    // At start the sweeper picture is hidden, has no border, and its 100 ms timer is stopped.
    QVERIFY(!ui().SweeperPic->isVisible());
    QVERIFY(!ui().SweeperPic->borderVisible());
    QVERIFY(!ui().SweeperTimer->isActive());
    QCOMPARE(ui().SweeperTimer->interval(), 100);
    // Timer1 is stopped and single-shot, and its 1000 ms interval matches the "1000" in
    // timer1delay.
    QVERIFY(!ui().Timer1->isActive());
    QCOMPARE(ui().Timer1->interval(), 1000);
    QVERIFY(ui().Timer1->isSingleShot());

    QCOMPARE(ui().Password->echoMode(), QLineEdit::Password);
    // The reply box uses a fixed-pitch font with no wrapping and both scroll bars always shown.
    QVERIFY(QFontInfo(ui().receive->font()).fixedPitch());
    QCOMPARE(ui().receive->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(ui().receive->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(ui().receive->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Both request lists can be typed into, but with NoInsert, so typing a line and pressing Enter
    // never adds an item; enterInCannedListDoesNothing relies on this.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(ui().send_type[i]->isEditable());
        QCOMPARE(ui().send_type[i]->insertPolicy(), QComboBox::NoInsert);
    }
    // The status panels start empty, with a background taken from the application's button colour.
    for (QLabel *panel : {ui().pnlStatus, ui().pnlSubstatus}) {
        QVERIFY(panel->text().isEmpty());
        QCOMPARE(panel->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Button));
    }
    // A fixed border: no maximize button and a size the operator cannot drag.
    QVERIFY(!w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    // A minimum size equal to the maximum size fixes the window's size.
    QCOMPARE(w.minimumSize(), w.maximumSize());
}

void TestMainWindowStartup::captionCarriesTickAndVersion()
{
    // The tick may be negative, hence -?. The version part must read 2.2.8 for the options these
    // tests use.
    const QRegularExpression pattern(QStringLiteral("^QDX/ZEB Test Utility: (-?\\d+) - Rev 2\\.2\\.8$"));
    const QRegularExpressionMatch match = pattern.match(m_window->windowTitle());
    QVERIFY2(match.hasMatch(), qPrintable(m_window->windowTitle()));
    // The captured tick is compared as a 64-bit value with the state's StartTick.
    QCOMPARE(match.captured(1).toLongLong(), qint64(m_window->state().StartTick()));
}

void TestMainWindowStartup::captionWithMinorZero()
{
    // Builds a separate window with version 3.0.10.
    MainWindow::Options options = quietOptions();
    options.version.major = 3;
    options.version.minor = 0;
    options.version.revision = 10;
    MainWindow window(options);
    // A minor version of 0 is still written out, and a two-digit revision is not padded: " - Rev
    // 3.0.10".
    QVERIFY2(window.windowTitle().endsWith(QStringLiteral(" - Rev 3.0.10")), qPrintable(window.windowTitle()));
}

void TestMainWindowStartup::everyControlIsNamed()
{
    MainUi &u = ui();
    // Pairs each expected objectName with the pointer held in MainUi.
    const QList<QPair<const char *, QObject *>> controls = {
        {"ZEBSendOle", u.ZEBSendOle},
        {"StopRepeat", u.StopRepeat},
        {"Command1", u.Command1},
        {"Reset", u.Reset},
        {"ConnectBtn", u.ConnectBtn},
        {"DisconnectBtn", u.DisconnectBtn},
        {"cmdQDXStatus", u.cmdQDXStatus},
        {"cmdCancel", u.cmdCancel},
        {"Custom_Btn", u.Custom_Btn},
        {"ReqSent", u.ReqSent},
        {"RepliesRcvd", u.RepliesRcvd},
        {"Timeouts", u.Timeouts},
        {"lblRequestsCanceled", u.lblRequestsCanceled},
        {"SweeperTimer", u.SweeperTimer},
        {"Timer1", u.Timer1},
        {"Menu_File", u.Menu_File},
        {"MenuL2_File_0", u.MenuL2_File[0]},
        {"fraStandardRequests", u.fraStandardRequests},
        {"QDXName", u.QDXName},
        {"ZEBCommand", u.ZEBCommand},
        {"CI", u.CI},
        {"Vondrel", u.Vondrel},
        {"serverclass", u.serverclass},
        {"Timeoutbox", u.Timeoutbox},
        {"REQUEST", u.REQUEST},
        {"send_type_0", u.send_type[0]},
        {"send_type_1", u.send_type[1]},
        {"SweeperPic", u.SweeperPic},
        {"Waited", u.Waited},
        {"RepeatCheck", u.RepeatCheck},
        {"RepeatOne", u.RepeatOne},
        {"RepeatAll", u.RepeatAll},
        {"timer1delay", u.timer1delay},
        {"chkStopOnError", u.chkStopOnError},
        {"fraResponse", u.fraResponse},
        {"receive", u.receive},
        {"pnlReturnCode", u.pnlReturnCode},
        {"pnlStatus", u.pnlStatus},
        {"pnlSubstatus", u.pnlSubstatus},
        {"pnlRequestID", u.pnlRequestID},
        {"fraCustomRequests", u.fraCustomRequests},
        {"Maint_Btn_0", u.Maint_Btn[0]},
        {"Maint_Btn_1", u.Maint_Btn[1]},
        {"Maint_Btn_2", u.Maint_Btn[2]},
        {"Maint_Btn_3", u.Maint_Btn[3]},
        {"Maint_Btn_4", u.Maint_Btn[4]},
        {"CustomRequestCk", u.CustomRequestCk},
        {"fraSession", u.fraSession},
        {"UserID", u.UserID},
        {"Password", u.Password},
        {"ZEBID", u.ZEBID},
        {"VondrelCtlNode", u.VondrelCtlNode},
        {"fraControl", u.fraControl},
        {"txtRequestID", u.txtRequestID},
        {"lblQDXStatusLabels_0", u.lblQDXStatusLabels[0]},
        {"lblQDXStatusLabels_1", u.lblQDXStatusLabels[1]},
        {"lblQDXStatusLabels_2", u.lblQDXStatusLabels[2]},
        {"lblQDXStatusLabels_3", u.lblQDXStatusLabels[3]},
        {"lblQDXStatusLabels_4", u.lblQDXStatusLabels[4]},
        {"lblQDXStatusLabels_5", u.lblQDXStatusLabels[5]},
        {"lblQDXStatusLabels_6", u.lblQDXStatusLabels[6]},
        {"lblRequestTag", u.lblRequestTag},
        {"lblUserID", u.lblUserID},
        {"lblZEBID", u.lblZEBID},
        {"lblQDepth", u.lblQDepth},
        {"lblRecordReplayState", u.lblRecordReplayState},
        {"lblSessionState", u.lblSessionState},
    };
    // Each pointer must be non-null, and findChild by that name must return that very object. If
    // another child with the same name came first, the comparison would fail.
    for (const auto &[name, control] : controls) {
        QVERIFY2(control, name);
        QCOMPARE(m_window->findChild<QObject *>(QLatin1String(name)), control);
    }
    // For fraRepeat only its existence is checked, not its name.
    QVERIFY(u.fraRepeat);
    QCOMPARE(m_window->objectName(), QStringLiteral("MAIN"));

    const QStringList statusCaptions = {
        "QDX Status", "Request Tag:", "User ID:", "ZEB ID:", "Queue Depth:", "Record/Replay:", "In Session:"};
    // The seven status captions are compared in array order.
    for (int i = 0; i < 7; ++i)
        QCOMPARE(u.lblQDXStatusLabels[i]->text(), statusCaptions.at(i));
    // Each field is paired with the caption of the label whose buddy it is.
    const QList<QPair<QWidget *, const char *>> captions = {{u.QDXName, "QDX Name"},
                                                            {u.ZEBCommand, "ZEB reqtype"},
                                                            {u.CI, "Ci"},
                                                            {u.Vondrel, "Vondrel"},
                                                            {u.serverclass, "Server"},
                                                            {u.Timeoutbox, "Wait Timeout (sec)"},
                                                            {u.timer1delay, "Delay(ms)"},
                                                            {u.pnlReturnCode, "Return Code"},
                                                            {u.pnlStatus, "Status"},
                                                            {u.pnlSubstatus, "Substatus"},
                                                            {u.pnlRequestID, "Request ID"},
                                                            {u.UserID, "User ID"},
                                                            {u.Password, "Password"},
                                                            {u.ZEBID, "ZEB ID"},
                                                            {u.VondrelCtlNode, "Control Node"},
                                                            {u.txtRequestID, "Cancel Request ID"}};
    // Every label whose buddy is the field must carry the caption and be at least as wide as the
    // caption's text. The found flag requires at least one such label.
    for (const auto &[control, text] : captions) {
        bool found = false;
        for (QLabel *label : m_window->findChildren<QLabel *>()) {
            if (label->buddy() == control) {
                QCOMPARE(label->text(), QLatin1String(text));
                QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()), text);
                found = true;
            }
        }
        QVERIFY2(found, text);
    }
}

void TestMainWindowStartup::controlsKeepTheirDesignPlaces()
{
    // Widget positions are in pixels; these convert them to twips with the window's scale and
    // round them, to match the design's numbers.
    auto twipsX = [this](int pixels) { return qRound(m_window->twips().fromPixelsX(pixels)); };
    auto twipsY = [this](int pixels) { return qRound(m_window->twips().fromPixelsY(pixels)); };
    // Within one pixel.
    auto near = [this](int actual, int expected) {
        return qAbs(actual - expected) <= qMax(m_window->twips().fromPixelsX(1), m_window->twips().fromPixelsY(1));
    };
    // The design places in twips: the right-hand column at RightColumnLeftTwips and 3585 wide, the
    // session and control frames at 6450, and the left buttons at 30, 4440 and 5910.
    QVERIFY(near(twipsX(ui().fraCustomRequests->x()), MainWindow::RightColumnLeftTwips));
    QVERIFY(near(twipsX(ui().fraCustomRequests->width()), 3585));
    QVERIFY(near(twipsX(ui().fraSession->x()), 6450));
    QVERIFY(near(twipsX(ui().fraControl->x()), 6450));
    QVERIFY(near(twipsX(ui().ZEBSendOle->x()), 30));
    QVERIFY(near(twipsX(ui().Reset->x()), 4440));
    QVERIFY(near(twipsX(ui().Custom_Btn->x()), 5910));
    QVERIFY(near(twipsY(ui().Custom_Btn->height()), 735));
    QVERIFY(near(twipsX(ui().SweeperPic->width()), 435));
    // The right-hand column is out of view at the design width.
    QVERIFY(ui().fraCustomRequests->x() >= m_window->centralWidget()->width());
    // Everything of the left part lies inside the window.
    for (QWidget *control : {static_cast<QWidget *>(ui().fraStandardRequests), static_cast<QWidget *>(ui().fraResponse),
                             static_cast<QWidget *>(ui().Custom_Btn), static_cast<QWidget *>(ui().lblRequestsCanceled),
                             static_cast<QWidget *>(ui().ReqSent)}) {
        // mapTo gives the control's top-left corner in window coordinates, so the rectangle can be
        // tested against the window's own rect.
        const QRect inWindow(control->mapTo(m_window.get(), QPoint(0, 0)), control->size());
        QVERIFY2(m_window->rect().contains(inWindow), qPrintable(control->objectName()));
    }
}

void TestMainWindowStartup::textsFitTheirRoom()
{
    // The window must be exposed before TextFit measures it.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QStringList problems = TextFit::problems(*m_window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    // Widened, the right-hand column is in view and judged too.
    QTest::mouseClick(ui().Custom_Btn, Qt::LeftButton);
    QCOMPARE(ui().Custom_Btn->text(), QStringLiteral("<<"));
    QVERIFY(ui().fraControl->x() + ui().fraControl->width() <= m_window->centralWidget()->width());
    problems = TextFit::problems(*m_window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    // The scale is the console font's.
    QCOMPARE(m_window->twips(), TwipsScale::forFont(m_window->font(), m_window.get()));
}

// Checks that the counters still fit when they show their widest values.
void TestMainWindowStartup::widestCountersFit()
{
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // The helper gets both the window and the scripted gateway, and must report success before any
    // fitting is checked.
    QVERIFY(showWidestCounters(*m_window, *m_gateway));
    // No counter runs into the next one or over the window's edge, nor is any cut off.
    QStringList problems = TextFit::problems(*m_window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    // Each of the four counters must lie wholly inside the window.
    for (const QLabel *counter : {ui().ReqSent, ui().RepliesRcvd, ui().Timeouts, ui().lblRequestsCanceled}) {
        const QRect inWindow(counter->mapTo(m_window.get(), QPoint(0, 0)), counter->size());
        QVERIFY2(m_window->rect().contains(inWindow), qPrintable(counter->objectName()));
    }
    // Widened, the same.
    QTest::mouseClick(ui().Custom_Btn, Qt::LeftButton);
    problems = TextFit::problems(*m_window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

void TestMainWindowStartup::wrappingBoxesBreakAnywhere()
{
    // Breaking only at blanks costs the square of a line's length for a line without any.
    QCOMPARE(ui().REQUEST->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(ui().REQUEST->wordWrapMode(), QTextOption::WrapAnywhere);
    // Every plain-text box that wraps at all must break anywhere. Boxes set to NoWrap, such as
    // receive, are skipped.
    for (const QPlainTextEdit *box : m_window->findChildren<QPlainTextEdit *>()) {
        if (box->lineWrapMode() != QPlainTextEdit::NoWrap)
            QVERIFY2(box->wordWrapMode() == QTextOption::WrapAnywhere, qPrintable(box->objectName()));
    }
}

void TestMainWindowStartup::sessionButtonsStartDisabled()
{
    // The four session buttons start disabled, and the five request and layout buttons start
    // enabled.
    for (QPushButton *button : {ui().ConnectBtn, ui().DisconnectBtn, ui().cmdQDXStatus, ui().cmdCancel})
        QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
    for (QPushButton *button : {ui().ZEBSendOle, ui().StopRepeat, ui().Command1, ui().Reset, ui().Custom_Btn})
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
}

// ---- the request lists ------------------------------------------------------------------------------

void TestMainWindowStartup::addingALineSelectsNothing()
{
    QComboBox *canned = ui().send_type[0];
    // Records any change of index while the line is added.
    QSignalSpy changed(canned, &QComboBox::currentIndexChanged);
    // "AAA FIRST" sorts to index 0, which pushes QDX INFO from index 1 to index 2.
    m_window->addCannedLine(QStringLiteral("AAA FIRST"));
    QCOMPARE(canned->itemText(0), QStringLiteral("AAA FIRST"));
    QCOMPARE(canned->currentText(), QStringLiteral("QDX INFO")); // still the same line
    QCOMPARE(canned->currentIndex(), 2);
    // No index-change signal is seen and ZEBCommand still reads INFO, so adding a line did not run
    // the selection handler.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(ui().ZEBCommand->text(), QStringLiteral("INFO"));
}

void TestMainWindowStartup::codeSelectionRunsHandlerOnce()
{
    QComboBox *canned = ui().send_type[0];
    // Counts every run of the window's selection handler.
    QSignalSpy handled(m_window.get(), &MainWindow::requestLineSelected);
    // CI is filled first, to show that a ZEB line clears it, whereas a QDX line leaves it as it
    // was.
    ui().CI->setText(QStringLiteral("typed"));
    // "ZEB LISTDEV TYPE 51" splits into the kind ZEB, the command LISTDEV, an empty CI and the
    // REQUEST text "TYPE 51".
    canned->setCurrentIndex(canned->findText(QStringLiteral("ZEB LISTDEV TYPE 51")));
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("ZEB"));
    QCOMPARE(ui().ZEBCommand->text(), QStringLiteral("LISTDEV"));
    QCOMPARE(ui().CI->text(), QString());
    QCOMPARE(ui().REQUEST->toPlainText(), QStringLiteral("TYPE 51"));

    // The operator edits a field; a second selection from code fills it again, once.
    ui().REQUEST->setPlainText(QStringLiteral("edited"));
    // "ZEB PRIVATE HOV CPU \*,RAW" puts HOV in CI and "CPU \*,RAW" in REQUEST, which replaces the
    // operator's "edited".
    canned->setCurrentIndex(canned->findText(QStringLiteral("ZEB PRIVATE HOV CPU \\*,RAW")));
    QCOMPARE(ui().CI->text(), QStringLiteral("HOV"));
    QCOMPARE(ui().REQUEST->toPlainText(), QStringLiteral("CPU \\*,RAW"));
    // Two selections produce exactly two runs of the handler.
    QCOMPARE(handled.count(), 2);
    // The first run's first argument is 0, the same number passed below as the first argument to
    // selectListLine.
    QCOMPARE(handled.at(0).at(0).toInt(), 0);
    // Selecting the line that is selected already, through the window, runs the handler as well.
    m_window->selectListLine(0, canned->currentIndex());
    QCOMPARE(handled.count(), 3);
}

void TestMainWindowStartup::operatorSelectionRunsHandlerOnce()
{
    // The operator's choice comes as an index change followed by activated(); the handler must see
    // it once. Typing into REQUEST in between shows whether it ran again.
    QComboBox *canned = ui().send_type[0];
    // Counts the window's handler runs.
    QSignalSpy handled(m_window.get(), &MainWindow::requestLineSelected);
    // This slot is connected after the window's own, so it runs after the window's handler for the
    // same index change and overwrites REQUEST.
    connect(canned, &QComboBox::currentIndexChanged, this,
            [&]() { ui().REQUEST->setPlainText(QStringLiteral("operator text")); });
    // The Down key moves the selection from index 1 to index 2.
    QTest::keyClick(canned, Qt::Key_Down); // QDX INFO -> QDX STATUS SESSION, with activated()
    QCOMPARE(canned->currentText(), QStringLiteral("QDX STATUS SESSION"));
    // One run of the handler, even though the key press also brings activated().
    QCOMPARE(handled.count(), 1);
    // The handler ran before our slot, and not again after it.
    QCOMPARE(ui().REQUEST->toPlainText(), QStringLiteral("operator text"));
    // The handler split "QDX STATUS SESSION" into the command STATUS; a second run would have put
    // SESSION back into REQUEST.
    QCOMPARE(ui().ZEBCommand->text(), QStringLiteral("STATUS"));

    // Choosing the line that is already selected runs the handler too.
    QCoreApplication::processEvents();
    // activated() on the current index, with no change of index, runs the handler again, which
    // refills REQUEST with "SESSION" and brings the count to 2.
    Q_EMIT canned->activated(canned->currentIndex());
    QCOMPARE(ui().REQUEST->toPlainText(), QStringLiteral("SESSION"));
    QCOMPARE(handled.count(), 2);
}

void TestMainWindowStartup::enterInCannedListDoesNothing()
{
    QComboBox *canned = ui().send_type[0];
    // Types a line that already exists in the list into its edit field, then presses Enter.
    canned->lineEdit()->setText(QStringLiteral("ZEB VARS"));
    QTest::keyClick(canned->lineEdit(), Qt::Key_Return);
    // With NoInsert, the count stays at 34, the selection stays at index 1, and ZEBCommand still
    // reads INFO.
    QCOMPARE(canned->count(), 34);
    QCOMPARE(canned->currentIndex(), 1);
    QCOMPARE(ui().ZEBCommand->text(), QStringLiteral("INFO"));
}

// Creates the application and runs every test slot of the class.
QTEST_MAIN(TestMainWindowStartup)
#include "test_main_window_startup.moc"
