// Builds the main window's controls, the way a form's generated setupUi does: each control with its
// design name as objectName, its caption and its place in twips.
#include "kelvo/main_ui.h"

#include "kelvo/control/sweeper_picture.h"
#include "kelvo/reply_panels.h"
#include "kelvo/request_list/request_list_box.h"
#include "twips/twips_scale.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>

void MainUi::setupUi(QMainWindow &window, const TwipsScale &twips)
{
    auto *area = new QWidget(&window);
    area->setObjectName(QStringLiteral("centralArea"));
    window.setCentralWidget(area);

    auto place = [&twips](QWidget *widget, double left, double top, double width, double height) {
        widget->setGeometry(twips.toPixels(left, top, width, height));
    };
    auto named = [](auto *widget, const QString &name) {
        widget->setObjectName(name);
        return widget;
    };
    auto button = [&](const QString &name, const QString &text, double left, double top) {
        auto *result = named(new QPushButton(text, area), name);
        place(result, left, top, 1395, 345);
        return result;
    };
    auto caption = [&](QWidget *parent, QWidget *buddy, const QString &text, double left, double top, double width,
                       double height) {
        // Captions are named after their box; "lbl" names are taken by the value labels.
        auto *label = named(new QLabel(text, parent), buddy->objectName() + QStringLiteral("Caption"));
        label->setBuddy(buddy);
        place(label, left, top, width, height);
        return label;
    };
    auto lineEdit = [&](QWidget *parent, const QString &name, double left, double top, double width,
                        double height = 300) {
        auto *edit = named(new QLineEdit(parent), name);
        place(edit, left, top, width, height);
        return edit;
    };
    auto panel = [&](QWidget *parent, const QString &name, double left, double top, double width) {
        auto *result = named(new QLabel(parent), name);
        result->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        result->setAlignment(Qt::AlignCenter);
        ReplyPanels::applyPanelLook(result, ReplyPanels::PanelLook::Normal);
        place(result, left, top, width, 300);
        return result;
    };
    auto frame = [&](const QString &name, const QString &title, double left, double top, double width, double height) {
        auto *result = named(new QGroupBox(title, area), name);
        place(result, left, top, width, height);
        return result;
    };

    // Menu
    Menu_File = named(window.menuBar()->addMenu(QStringLiteral("File")), QStringLiteral("Menu_File"));
    MenuL2_File[0] = named(Menu_File->addAction(QStringLiteral("Exit ")), QStringLiteral("MenuL2_File_0"));

    // Standard Requests
    QGroupBox *standard = fraStandardRequests =
        frame(QStringLiteral("fraStandardRequests"), QStringLiteral("Standard Requests"), 0, 30, 6375, 2655);
    struct Field
    {
        QLineEdit *MainUi::*member;
        const char *name;
        const char *label;
        double left;
        double width;
    };
    const Field fields[] = {
        {&MainUi::QDXName, "QDXName", "QDX Name", 150, 855},
        {&MainUi::ZEBCommand, "ZEBCommand", "ZEB reqtype", 1050, 1080},
        {&MainUi::CI, "CI", "Ci", 2175, 855},
        {&MainUi::Vondrel, "Vondrel", "Vondrel", 3075, 855},
        {&MainUi::serverclass, "serverclass", "Server", 3975, 900},
        {&MainUi::Timeoutbox, "Timeoutbox", "Wait Timeout (sec)", 4920, 1305},
    };
    for (const Field &field : fields) {
        QLineEdit *edit = lineEdit(standard, QString::fromLatin1(field.name), field.left, 495, field.width, 330);
        this->*field.member = edit;
        caption(standard, edit, QString::fromLatin1(field.label), field.left, 255, field.width, 240);
    }
    // The last caption is longer than its box; it ends where the box ends and reaches over the
    // short "Server" caption's empty space.
    QLabel *timeoutCaption = window.findChild<QLabel *>(QStringLiteral("TimeoutboxCaption"));
    place(timeoutCaption, 4500, 255, 1725, 240);
    timeoutCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ZEBCommand->setText(QStringLiteral("VERSION"));
    Vondrel->setText(QStringLiteral("*"));
    serverclass->setText(QStringLiteral("*"));

    REQUEST = named(new QPlainTextEdit(standard), QStringLiteral("REQUEST"));
    REQUEST->setTabChangesFocus(true);
    // Wrapping at word boundaries costs the square of a line's length when the line has no blank
    // (a pasted JSON or base64 payload); breaking anywhere stays linear.
    REQUEST->setWordWrapMode(QTextOption::WrapAnywhere);
    // A scroll bar that came and went with the text's height would narrow the box and lay a long
    // line out a second time.
    REQUEST->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    place(REQUEST, 150, 870, 6075, 615);

    SweeperPic = named(new SweeperPicture(standard), QStringLiteral("SweeperPic"));
    place(SweeperPic, 5640, 990, 435, 405);
    SweeperPic->hide();
    SweeperPic->raise();

    for (int index = 0; index < 2; ++index) {
        auto *list = new QComboBox(index == 0 ? standard : nullptr);
        list->setObjectName(QStringLiteral("send_type_%1").arg(index));
        // Enter never adds to the lists by itself (the custom list has its own rule for it), and
        // typing never selects a line.
        makeRequestListBox(*list);
        list->setMaxVisibleItems(20);
        send_type[index] = list;
    }
    place(send_type[0], 150, 1545, 6075, 330);

    fraRepeat = named(new QGroupBox(standard), QStringLiteral("fraRepeat"));
    place(fraRepeat, 150, 1920, 5085, 525);
    RepeatCheck = named(new QCheckBox(QStringLiteral("Repeat"), fraRepeat), QStringLiteral("RepeatCheck"));
    place(RepeatCheck, 90, 165, 870, 270);
    RepeatOne = named(new QRadioButton(QStringLiteral("One"), fraRepeat), QStringLiteral("RepeatOne"));
    place(RepeatOne, 990, 165, 660, 270);
    RepeatOne->setChecked(true);
    RepeatAll = named(new QRadioButton(QStringLiteral("All"), fraRepeat), QStringLiteral("RepeatAll"));
    place(RepeatAll, 1680, 165, 540, 270);
    timer1delay = lineEdit(fraRepeat, QStringLiteral("timer1delay"), 3075, 150, 540, 300);
    caption(fraRepeat, timer1delay, QStringLiteral("Delay(ms)"), 2280, 180, 780, 240)
        ->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    chkStopOnError = named(new QCheckBox(QStringLiteral("Stop On Error"), fraRepeat), QStringLiteral("chkStopOnError"));
    place(chkStopOnError, 3690, 165, 1350, 270);

    Waited = named(new QCheckBox(QStringLiteral("Waited "), standard), QStringLiteral("Waited"));
    // In line with the repeat frame's row of controls.
    place(Waited, 5340, 2085, 960, 270);

    // Responses
    QGroupBox *responses = fraResponse =
        frame(QStringLiteral("fraResponse"), QStringLiteral("Responses"), 0, 2760, 6375, 2355);
    receive = named(new QPlainTextEdit(responses), QStringLiteral("receive"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Blocks line up in columns only in a fixed-pitch font, whatever the platform offers first.
    fixed.setFamilies({fixed.family(), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Mono"),
                       QStringLiteral("Liberation Mono"), QStringLiteral("Nimbus Mono PS"),
                       QStringLiteral("Courier New"), QStringLiteral("monospace")});
    fixed.setStyleHint(QFont::Monospace);
    fixed.setFixedPitch(true);
    receive->setFont(fixed);
    receive->setLineWrapMode(QPlainTextEdit::NoWrap);
    receive->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    receive->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    place(receive, 150, 270, 6075, 1485);
    pnlReturnCode = panel(responses, QStringLiteral("pnlReturnCode"), 1125, 1920, 630);
    caption(responses, pnlReturnCode, QStringLiteral("Return Code"), 150, 1950, 945, 240);
    pnlStatus = panel(responses, QStringLiteral("pnlStatus"), 2355, 1920, 690);
    caption(responses, pnlStatus, QStringLiteral("Status"), 1845, 1950, 480, 240);
    pnlSubstatus = panel(responses, QStringLiteral("pnlSubstatus"), 3915, 1920, 690);
    caption(responses, pnlSubstatus, QStringLiteral("Substatus"), 3135, 1950, 750, 240);
    pnlRequestID = panel(responses, QStringLiteral("pnlRequestID"), 5565, 1920, 660);
    caption(responses, pnlRequestID, QStringLiteral("Request ID"), 4695, 1950, 840, 240);

    // Button rows and counters
    ZEBSendOle = button(QStringLiteral("ZEBSendOle"), QStringLiteral("Send"), 30, 5190);
    StopRepeat = button(QStringLiteral("StopRepeat"), QStringLiteral("Stop"), 1500, 5190);
    Command1 = button(QStringLiteral("Command1"), QStringLiteral("Statistics"), 2970, 5190);
    Reset = button(QStringLiteral("Reset"), QStringLiteral("Reset Replay Key"), 4440, 5190);
    ConnectBtn = button(QStringLiteral("ConnectBtn"), QStringLiteral("Start Session"), 30, 5580);
    DisconnectBtn = button(QStringLiteral("DisconnectBtn"), QStringLiteral("Stop Session"), 1500, 5580);
    cmdQDXStatus = button(QStringLiteral("cmdQDXStatus"), QStringLiteral("QDX Status"), 2970, 5580);
    cmdCancel = button(QStringLiteral("cmdCancel"), QStringLiteral("Cancel Request"), 4440, 5580);
    for (QPushButton *session : {ConnectBtn, DisconnectBtn, cmdQDXStatus, cmdCancel})
        session->setEnabled(false);
    Custom_Btn = named(new QPushButton(QStringLiteral(">>"), area), QStringLiteral("Custom_Btn"));
    place(Custom_Btn, 5910, 5190, 435, 735);

    // A count of seven digits (ten for the cancellations) does not fit beside its caption in the
    // design's room: the number then goes to a second line under the caption instead of running into
    // the next counter.
    auto counter = [&](const QString &name, const QString &text, double left, double width) {
        auto *label = named(new QLabel(text, area), name);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        place(label, left, CounterTopTwips, width, CounterHeightTwips);
        return label;
    };
    ReqSent = counter(QStringLiteral("ReqSent"), QStringLiteral("Requests Sent: 0"), 60, 1590);
    RepliesRcvd = counter(QStringLiteral("RepliesRcvd"), QStringLiteral("Replies Received: 0"), 1680, 1770);
    Timeouts = counter(QStringLiteral("Timeouts"), QStringLiteral("Waited Timeouts: 0"), 3480, 1530);
    lblRequestsCanceled = counter(QStringLiteral("lblRequestsCanceled"), QStringLiteral("Req Canceled: 0"), 5040, 1335);

    SweeperTimer = SweeperPic->timer();
    Timer1 = named(new QTimer(&window), QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    Timer1->setSingleShot(true);

    // Right-hand column, out of view until ">>" widens the window.
    QGroupBox *custom = fraCustomRequests =
        frame(QStringLiteral("fraCustomRequests"), QStringLiteral("Custom Requests"), 6450, 30, 3585, 1425);
    send_type[1]->setParent(custom);
    place(send_type[1], 120, 285, 3345, 330);
    for (int index = 0; index < int(Maint_Btn.size()); ++index) {
        auto *tool = new QToolButton(custom);
        tool->setObjectName(QStringLiteral("Maint_Btn_%1").arg(index));
        tool->setAutoRaise(false);
        place(tool, 120 + index * 450, 660, 390, 390);
        Maint_Btn[index] = tool;
    }
    // Load and Save share the row of the maintenance buttons, in the room to their right.
    cmdLoadCustomList = named(new QPushButton(QStringLiteral("Load…"), custom), QStringLiteral("cmdLoadCustomList"));
    place(cmdLoadCustomList, 2370, 660, 540, 390);
    cmdLoadCustomList->setToolTip(QStringLiteral("Load the custom request list from a request file"));
    cmdSaveCustomList = named(new QPushButton(QStringLiteral("Save…"), custom), QStringLiteral("cmdSaveCustomList"));
    place(cmdSaveCustomList, 2925, 660, 540, 390);
    cmdSaveCustomList->setToolTip(
        QStringLiteral("Save the custom request list, with its expectations, as a request file"));
    CustomRequestCk =
        named(new QCheckBox(QStringLiteral("Use Custom Request List"), custom), QStringLiteral("CustomRequestCk"));
    place(CustomRequestCk, 120, 1110, 2175, 270);
    // Beside the switch: the list from what a gateway carried (qdx capture export). "Open capture…"
    // does not fit beside the switch's text at the design's size: the button says "Capture…" and
    // names its action in its tool tip and accessible name.
    cmdOpenCapture = named(new QPushButton(QStringLiteral("Capture…"), custom), QStringLiteral("cmdOpenCapture"));
    place(cmdOpenCapture, 2340, 1080, 1125, 330);
    cmdOpenCapture->setToolTip(
        QStringLiteral("Open capture…: load the requests of a capture (qdx capture export) into the custom list"));
    cmdOpenCapture->setAccessibleName(QStringLiteral("Open capture…"));

    QGroupBox *session = fraSession =
        frame(QStringLiteral("fraSession"), QStringLiteral("Session"), 6450, 1470, 3585, 1545);
    struct SessionField
    {
        QLineEdit *MainUi::*member;
        const char *name;
        const char *label;
    };
    const SessionField sessionFields[] = {
        {&MainUi::UserID, "UserID", "User ID"},
        {&MainUi::Password, "Password", "Password"},
        {&MainUi::ZEBID, "ZEBID", "ZEB ID"},
        {&MainUi::VondrelCtlNode, "VondrelCtlNode", "Control Node"},
    };
    double rowTop = 285;
    for (const SessionField &field : sessionFields) {
        QLineEdit *edit = lineEdit(session, QString::fromLatin1(field.name), 1380, rowTop, 2085, 285);
        this->*field.member = edit;
        caption(session, edit, QString::fromLatin1(field.label), 120, rowTop + 30, 1200, 240);
        rowTop += 300;
    }
    // A secret is not shown in the clear.
    Password->setEchoMode(QLineEdit::Password);

    QGroupBox *control = fraControl =
        frame(QStringLiteral("fraControl"), QStringLiteral("Control"), 6450, 3030, 3585, 2085);
    txtRequestID = lineEdit(control, QStringLiteral("txtRequestID"), 1560, 285, 1905, 300);
    caption(control, txtRequestID, QStringLiteral("Cancel Request ID"), 120, 315, 1425, 240)
        ->setObjectName(QStringLiteral("lblRequestID"));
    const QString statusCaptions[] = {QStringLiteral("QDX Status"),   QStringLiteral("Request Tag:"),
                                      QStringLiteral("User ID:"),     QStringLiteral("ZEB ID:"),
                                      QStringLiteral("Queue Depth:"), QStringLiteral("Record/Replay:"),
                                      QStringLiteral("In Session:")};
    QLabel **values[] = {&lblRequestTag, &lblUserID, &lblZEBID, &lblQDepth, &lblRecordReplayState, &lblSessionState};
    const char *valueNames[] = {"lblRequestTag",        "lblUserID",      "lblZEBID", "lblQDepth",
                                "lblRecordReplayState", "lblSessionState"};
    for (int index = 0; index < 7; ++index) {
        auto *label = new QLabel(statusCaptions[index], control);
        label->setObjectName(QStringLiteral("lblQDXStatusLabels_%1").arg(index));
        lblQDXStatusLabels[index] = label;
        if (index == 0) {
            QFont heading = label->font();
            heading.setBold(true);
            label->setFont(heading);
            place(label, 120, 630, 3345, 225);
            continue;
        }
        const double top = 840 + (index - 1) * 200;
        place(label, 240, top, 1380, 210);
        auto *value = named(new QLabel(QStringLiteral("<None>"), control), QString::fromLatin1(valueNames[index - 1]));
        value->setTextFormat(Qt::PlainText);
        place(value, 1680, top, 1785, 210);
        *values[index - 1] = value;
    }
}
