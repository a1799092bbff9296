#include "kelvo/main_window.h"

#include "gateway/client/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "gateway/stats_window/statistics_window.h"
#include "kelvo/control/activity_indicator.h"
#include "kelvo/control/repeat_engine.h"
#include "kelvo/control/session_control.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/dispatch/reply_display.h"
#include "kelvo/dispatch/send_dispatcher.h"
#include "kelvo/request/custom_list.h"
#include "kelvo/request/request_list_box.h"
#include "requests/line_selection.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>

#include <limits>

#ifdef Q_OS_UNIX
#include <time.h>
#endif

namespace {

const QString DesignCaption = QStringLiteral("QDX/ZEB Test Utility");

QFont consoleFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans")});
    font.setPointSizeF(8.25);
    return font;
}

qint16 clampToInt16(double value)
{
    return static_cast<qint16>(qBound<double>(std::numeric_limits<qint16>::min(), qRound(value),
                                              std::numeric_limits<qint16>::max()));
}

// The events with which the operator starts choosing a line in a combo box or its drop-down list.
bool startsUserChoice(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::FocusOut:
        return true;
    default:
        return false;
    }
}

bool isEnterKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(Options(), parent)
{
}

MainWindow::MainWindow(const Options &options, QWidget *parent)
    : QMainWindow(parent)
    , m_options(options)
{
    setObjectName(QStringLiteral("MAIN"));
    // The console shows the gateway's statistics window (Command1); the library itself has no widgets.
    StatisticsWindow::install();
    setWindowTitle(DesignCaption);
    setFont(consoleFont());
    m_twips = TwipsScale::forWidget(*this);
    // A fixed dialog border: no maximize button, and the size is set only by the program.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    buildControls();
    m_session = std::make_unique<SessionControl>(*this);
    m_repeat = std::make_unique<RepeatEngine>(*this);
    m_indicator = std::make_unique<ActivityIndicator>(*this);
    m_customList = std::make_unique<CustomRequestList>(*this);
    connectControls();
    Form_Load();
}

MainWindow::~MainWindow()
{
    // The banner is a window of its own; it must not outlive the console it announces.
    delete m_banner.data();
}

// ---- start-up -------------------------------------------------------------------------------------

void MainWindow::Form_Load()
{
    if (m_options.showBanner) {
        m_banner = new AboutWindow(m_options.version);
        bool withTimer = true;
        m_banner->ShowIt(withTimer);
    }

    m_state.StartTick = GetElapsedTime();
    setWindowTitle(DesignCaption + QStringLiteral(": ") + QString::number(m_state.StartTick)
                   + QStringLiteral(" - Rev ") + m_options.version.numberText());
    m_state.CrLf = QStringLiteral("\r\n");
    m_ui.timer1delay->setText(QStringLiteral("1000"));
    m_ui.Timeoutbox->setText(QStringLiteral("60"));
    m_state.MinWidth = clampToInt16(outerWidthTwips());
    m_state.MinHeight = clampToInt16(outerHeightTwips());

    show();
    // The banner came first and stays in front of the window that opened after it, also where no
    // window manager keeps a stay-on-top window above the others.
    if (m_banner)
        m_banner->raise();

    m_ui.send_type[1]->clear();
    m_ui.send_type[1]->clearEditText();
    for (const QString &line : cannedRequestLines())
        addCannedLine(line);
    // Selecting from code runs the selection handler, exactly as the operator's choice does.
    const int info = m_ui.send_type[0]->findText(QStringLiteral("QDX INFO"), Qt::MatchFixedString);
    if (info >= 0)
        m_ui.send_type[0]->setCurrentIndex(info);

    m_ui.SweeperPic->setBorderVisible(false);
    m_loaded = true;
}

QStringList MainWindow::cannedRequestLines()
{
    return {
        QStringLiteral("QDX INFO"),
        QStringLiteral("QDX VERSION"),
        QStringLiteral("QDX BIND VERSION"),
        QStringLiteral("QDX STATUS SESSION"),
        QStringLiteral("ZEB LISTDEV DISK"),
        QStringLiteral("ZEB LISTDEV TYPE 51"),
        QStringLiteral("ZEB LISTDEV TYPE 53"),
        QStringLiteral("ZEB LISTDEV TYPE 63"),
        QStringLiteral("ZEB PRIVATE MIRT:=mirt STARTUP \"*,short\""),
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
        QStringLiteral("ZEB PRIVATE SKAV:=skav CPU 0"),
        QStringLiteral("ZEB PRIVATE SKAV:=skav CPU 1"),
        QStringLiteral("ZEB SHARE HOV CPU \\*"),
        QStringLiteral("ZEB SHARE HOV SET"),
        QStringLiteral("ZEB STATUS"),
        QStringLiteral("ZEB STATUS *"),
        QStringLiteral("ZEB STATUS KASTRUM"),
        QStringLiteral("ZEB STATUS VONDREL"),
        QStringLiteral("ZEB STATUS LUMORA"),
        QStringLiteral("ZEB STATUS VEK"),
        QStringLiteral("ZEB VERSION"),
        QStringLiteral("ZEB VARS"),
        QStringLiteral("SRV VARS"),
        QStringLiteral("SRV STATUS KASTRUM"),
    };
}

int MainWindow::sortedInsertPosition(const QStringList &lines, const QString &line)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (QString::compare(lines.at(i), line, Qt::CaseInsensitive) > 0)
            return i;
    }
    return int(lines.size());
}

void MainWindow::addCannedLine(const QString &line)
{
    QComboBox *canned = m_ui.send_type[0];
    QStringList lines;
    lines.reserve(canned->count());
    for (int i = 0; i < canned->count(); ++i)
        lines.append(canned->itemText(i));

    // Adding is not selecting: an empty combo box would otherwise select its first item.
    const QSignalBlocker blocker(canned);
    const int selected = canned->currentIndex();
    canned->insertItem(sortedInsertPosition(lines, line), line);
    if (selected < 0)
        canned->setCurrentIndex(-1);
}

// ---- controls ---------------------------------------------------------------------------------------

void MainWindow::buildControls()
{
    auto *area = new QWidget(this);
    area->setObjectName(QStringLiteral("centralArea"));
    setCentralWidget(area);

    auto place = [this](QWidget *widget, double left, double top, double width, double height) {
        widget->setGeometry(m_twips.toPixels(left, top, width, height));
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
        ReplyDisplay::applyPanelLook(result, ReplyDisplay::PanelLook::Normal);
        place(result, left, top, width, 300);
        return result;
    };
    auto frame = [&](const QString &name, const QString &title, double left, double top, double width,
                     double height) {
        auto *result = named(new QGroupBox(title, area), name);
        place(result, left, top, width, height);
        return result;
    };

    // Menu
    m_ui.Menu_File = named(menuBar()->addMenu(QStringLiteral("File")), QStringLiteral("Menu_File"));
    m_ui.MenuL2_File[0] = named(m_ui.Menu_File->addAction(QStringLiteral("Exit ")), QStringLiteral("MenuL2_File_0"));

    // Standard Requests
    QGroupBox *standard = m_ui.fraStandardRequests =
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
        m_ui.*field.member = edit;
        caption(standard, edit, QString::fromLatin1(field.label), field.left, 255, field.width, 240);
    }
    // The last caption is longer than its box; it ends where the box ends and reaches over the
    // short "Server" caption's empty space.
    QLabel *timeoutCaption = findChild<QLabel *>(QStringLiteral("TimeoutboxCaption"));
    place(timeoutCaption, 4500, 255, 1725, 240);
    timeoutCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_ui.ZEBCommand->setText(QStringLiteral("VERSION"));
    m_ui.Vondrel->setText(QStringLiteral("*"));
    m_ui.serverclass->setText(QStringLiteral("*"));

    m_ui.REQUEST = named(new QPlainTextEdit(standard), QStringLiteral("REQUEST"));
    m_ui.REQUEST->setTabChangesFocus(true);
    // Wrapping at word boundaries costs the square of a line's length when the line has no blank
    // (a pasted JSON or base64 payload); breaking anywhere stays linear.
    m_ui.REQUEST->setWordWrapMode(QTextOption::WrapAnywhere);
    // A scroll bar that came and went with the text's height would narrow the box and lay a long
    // line out a second time.
    m_ui.REQUEST->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    place(m_ui.REQUEST, 150, 870, 6075, 615);

    m_ui.SweeperPic = named(new SweeperPicture(standard), QStringLiteral("SweeperPic"));
    place(m_ui.SweeperPic, 5640, 990, 435, 405);
    m_ui.SweeperPic->hide();
    m_ui.SweeperPic->raise();

    for (int index = 0; index < 2; ++index) {
        auto *list = new QComboBox(index == 0 ? standard : nullptr);
        list->setObjectName(QStringLiteral("send_type_%1").arg(index));
        // Enter never adds to the lists by itself (the custom list has its own rule for it), and
        // typing never selects a line.
        makeRequestListBox(*list);
        list->setMaxVisibleItems(20);
        m_ui.send_type[index] = list;
    }
    place(m_ui.send_type[0], 150, 1545, 6075, 330);

    m_ui.fraRepeat = named(new QGroupBox(standard), QStringLiteral("fraRepeat"));
    place(m_ui.fraRepeat, 150, 1920, 5085, 525);
    m_ui.RepeatCheck = named(new QCheckBox(QStringLiteral("Repeat"), m_ui.fraRepeat), QStringLiteral("RepeatCheck"));
    place(m_ui.RepeatCheck, 90, 165, 870, 270);
    m_ui.RepeatOne = named(new QRadioButton(QStringLiteral("One"), m_ui.fraRepeat), QStringLiteral("RepeatOne"));
    place(m_ui.RepeatOne, 990, 165, 660, 270);
    m_ui.RepeatOne->setChecked(true);
    m_ui.RepeatAll = named(new QRadioButton(QStringLiteral("All"), m_ui.fraRepeat), QStringLiteral("RepeatAll"));
    place(m_ui.RepeatAll, 1680, 165, 540, 270);
    m_ui.timer1delay = lineEdit(m_ui.fraRepeat, QStringLiteral("timer1delay"), 3075, 150, 540, 300);
    caption(m_ui.fraRepeat, m_ui.timer1delay, QStringLiteral("Delay(ms)"), 2280, 180, 780, 240)
        ->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_ui.chkStopOnError =
        named(new QCheckBox(QStringLiteral("Stop On Error"), m_ui.fraRepeat), QStringLiteral("chkStopOnError"));
    place(m_ui.chkStopOnError, 3690, 165, 1350, 270);

    m_ui.Waited = named(new QCheckBox(QStringLiteral("Waited "), standard), QStringLiteral("Waited"));
    // In line with the repeat frame's row of controls.
    place(m_ui.Waited, 5340, 2085, 960, 270);

    // Responses
    QGroupBox *responses = m_ui.fraResponse =
        frame(QStringLiteral("fraResponse"), QStringLiteral("Responses"), 0, 2760, 6375, 2355);
    m_ui.receive = named(new QPlainTextEdit(responses), QStringLiteral("receive"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Blocks line up in columns only in a fixed-pitch font, whatever the platform offers first.
    fixed.setFamilies({fixed.family(), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Mono"),
                       QStringLiteral("Liberation Mono"), QStringLiteral("Nimbus Mono PS"),
                       QStringLiteral("Courier New"), QStringLiteral("monospace")});
    fixed.setStyleHint(QFont::Monospace);
    fixed.setFixedPitch(true);
    m_ui.receive->setFont(fixed);
    m_ui.receive->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_ui.receive->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_ui.receive->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    place(m_ui.receive, 150, 270, 6075, 1485);
    m_ui.pnlReturnCode = panel(responses, QStringLiteral("pnlReturnCode"), 1125, 1920, 630);
    caption(responses, m_ui.pnlReturnCode, QStringLiteral("Return Code"), 150, 1950, 945, 240);
    m_ui.pnlStatus = panel(responses, QStringLiteral("pnlStatus"), 2355, 1920, 690);
    caption(responses, m_ui.pnlStatus, QStringLiteral("Status"), 1845, 1950, 480, 240);
    m_ui.pnlSubstatus = panel(responses, QStringLiteral("pnlSubstatus"), 3915, 1920, 690);
    caption(responses, m_ui.pnlSubstatus, QStringLiteral("Substatus"), 3135, 1950, 750, 240);
    m_ui.pnlRequestID = panel(responses, QStringLiteral("pnlRequestID"), 5565, 1920, 660);
    caption(responses, m_ui.pnlRequestID, QStringLiteral("Request ID"), 4695, 1950, 840, 240);

    // Button rows and counters
    m_ui.ZEBSendOle = button(QStringLiteral("ZEBSendOle"), QStringLiteral("Send"), 30, 5190);
    m_ui.StopRepeat = button(QStringLiteral("StopRepeat"), QStringLiteral("Stop"), 1500, 5190);
    m_ui.Command1 = button(QStringLiteral("Command1"), QStringLiteral("Statistics"), 2970, 5190);
    m_ui.Reset = button(QStringLiteral("Reset"), QStringLiteral("Reset Replay Key"), 4440, 5190);
    m_ui.ConnectBtn = button(QStringLiteral("ConnectBtn"), QStringLiteral("Start Session"), 30, 5580);
    m_ui.DisconnectBtn = button(QStringLiteral("DisconnectBtn"), QStringLiteral("Stop Session"), 1500, 5580);
    m_ui.cmdQDXStatus = button(QStringLiteral("cmdQDXStatus"), QStringLiteral("QDX Status"), 2970, 5580);
    m_ui.cmdCancel = button(QStringLiteral("cmdCancel"), QStringLiteral("Cancel Request"), 4440, 5580);
    for (QPushButton *session : {m_ui.ConnectBtn, m_ui.DisconnectBtn, m_ui.cmdQDXStatus, m_ui.cmdCancel})
        session->setEnabled(false);
    m_ui.Custom_Btn = named(new QPushButton(QStringLiteral(">>"), area), QStringLiteral("Custom_Btn"));
    place(m_ui.Custom_Btn, 5910, 5190, 435, 735);

    auto counter = [&](const QString &name, const QString &text, double left, double width) {
        auto *label = named(new QLabel(text, area), name);
        place(label, left, 6030, width, 240);
        return label;
    };
    m_ui.ReqSent = counter(QStringLiteral("ReqSent"), QStringLiteral("Requests Sent: 0"), 60, 1590);
    m_ui.RepliesRcvd = counter(QStringLiteral("RepliesRcvd"), QStringLiteral("Replies Received: 0"), 1680, 1770);
    m_ui.Timeouts = counter(QStringLiteral("Timeouts"), QStringLiteral("Waited Timeouts: 0"), 3480, 1530);
    m_ui.lblRequestsCanceled =
        counter(QStringLiteral("lblRequestsCanceled"), QStringLiteral("Req Canceled: 0"), 5040, 1335);

    m_ui.SweeperTimer = named(new QTimer(this), QStringLiteral("SweeperTimer"));
    m_ui.SweeperTimer->setInterval(100);
    m_ui.Timer1 = named(new QTimer(this), QStringLiteral("Timer1"));
    m_ui.Timer1->setInterval(1000);
    m_ui.Timer1->setSingleShot(true);

    // Right-hand column, out of view until ">>" widens the window.
    QGroupBox *custom = m_ui.fraCustomRequests = frame(QStringLiteral("fraCustomRequests"),
                                                       QStringLiteral("Custom Requests"), 6450, 30, 3585, 1425);
    m_ui.send_type[1]->setParent(custom);
    place(m_ui.send_type[1], 120, 285, 3345, 330);
    for (int index = 0; index < int(m_ui.Maint_Btn.size()); ++index) {
        auto *tool = new QToolButton(custom);
        tool->setObjectName(QStringLiteral("Maint_Btn_%1").arg(index));
        tool->setAutoRaise(false);
        place(tool, 120 + index * 450, 660, 390, 390);
        m_ui.Maint_Btn[index] = tool;
    }
    m_ui.CustomRequestCk = named(new QCheckBox(QStringLiteral("Use Custom Request List"), custom),
                                 QStringLiteral("CustomRequestCk"));
    place(m_ui.CustomRequestCk, 120, 1110, 3345, 270);

    QGroupBox *session = m_ui.fraSession =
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
        m_ui.*field.member = edit;
        caption(session, edit, QString::fromLatin1(field.label), 120, rowTop + 30, 1200, 240);
        rowTop += 300;
    }
    // A secret is not shown in the clear.
    m_ui.Password->setEchoMode(QLineEdit::Password);

    QGroupBox *control = m_ui.fraControl =
        frame(QStringLiteral("fraControl"), QStringLiteral("Control"), 6450, 3030, 3585, 2085);
    m_ui.txtRequestID = lineEdit(control, QStringLiteral("txtRequestID"), 1560, 285, 1905, 300);
    caption(control, m_ui.txtRequestID, QStringLiteral("Cancel Request ID"), 120, 315, 1425, 240)
        ->setObjectName(QStringLiteral("lblRequestID"));
    const QString statusCaptions[] = {QStringLiteral("QDX Status"),  QStringLiteral("Request Tag:"),
                                      QStringLiteral("User ID:"),    QStringLiteral("ZEB ID:"),
                                      QStringLiteral("Queue Depth:"), QStringLiteral("Record/Replay:"),
                                      QStringLiteral("In Session:")};
    QLabel **values[] = {&m_ui.lblRequestTag, &m_ui.lblUserID, &m_ui.lblZEBID, &m_ui.lblQDepth,
                         &m_ui.lblRecordReplayState, &m_ui.lblSessionState};
    const char *valueNames[] = {"lblRequestTag", "lblUserID", "lblZEBID", "lblQDepth", "lblRecordReplayState",
                                "lblSessionState"};
    for (int index = 0; index < 7; ++index) {
        auto *label = new QLabel(statusCaptions[index], control);
        label->setObjectName(QStringLiteral("lblQDXStatusLabels_%1").arg(index));
        m_ui.lblQDXStatusLabels[index] = label;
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

    // The design size. The menu bar sits above the design area, which must hold the counters.
    setOuterSizeTwips(DesignWidthTwips,
                      DesignHeightTwips + qRound(m_twips.fromPixelsY(menuBar()->sizeHint().height())));
}

void MainWindow::connectControls()
{
    connect(m_ui.ZEBSendOle, &QPushButton::clicked, this, [this]() { guarded([this]() { ZEBSendOle_Click(); }); });
    connect(m_ui.MenuL2_File[0], &QAction::triggered, this, [this]() { guarded([this]() { MenuL2_File_Click(0); }); });
    for (int list = 0; list < 2; ++list) {
        connect(m_ui.send_type[list], &QComboBox::currentIndexChanged, this,
                [this, list](int index) {
                    if (index >= 0)
                        onListIndexChanged(list);
                });
        connect(m_ui.send_type[list], &QComboBox::activated, this, [this, list]() { onListActivated(list); });
    }
    m_ui.CI->installEventFilter(this);
    m_ui.ZEBCommand->installEventFilter(this);
    m_ui.send_type[0]->lineEdit()->installEventFilter(this);
    // Every choice of the operator starts with input to one of these parts, which drops a mark that
    // a selection by code left (see onListIndexChanged). Asking for the view first creates the
    // drop-down list, so this filter sees its input before the drop-down acts on it.
    for (QComboBox *list : m_ui.send_type) {
        QAbstractItemView *view = list->view();
        for (QObject *part : {static_cast<QObject *>(list), static_cast<QObject *>(list->lineEdit()),
                              static_cast<QObject *>(view), static_cast<QObject *>(view->viewport())})
            part->installEventFilter(this);
    }
}

void MainWindow::onListIndexChanged(int list)
{
    // The operator's choice also emits activated() right after this; that one must not run the
    // handler a second time. A selection made by code gets no activated(), so the mark is dropped
    // once control is back in the event loop, or earlier when the operator's next choice begins.
    m_selectionJustHandled[list] = true;
    QTimer::singleShot(0, this, [this, list]() { m_selectionJustHandled[list] = false; });
    guarded([this, list]() { send_type_Click(list); });
}

void MainWindow::onListActivated(int list)
{
    if (m_selectionJustHandled[list]) {
        m_selectionJustHandled[list] = false;
        return;
    }
    // The operator chose the line that was already selected.
    guarded([this, list]() { send_type_Click(list); });
}

// ---- handlers ---------------------------------------------------------------------------------------

void MainWindow::send_type_Click(int index)
{
    if (index < 0 || index >= int(m_ui.send_type.size()))
        return;
    const QComboBox *list = m_ui.send_type[index];
    const int selected = list->currentIndex();
    const QString line = selected >= 0 ? list->itemText(selected) : QString();

    const LineSelectionResult result = selectRequestLine(line, m_state.RequestKind, m_state.CharClass);
    m_state.RequestKind = result.RequestKind;
    if (result.ZEBCommand)
        m_ui.ZEBCommand->setText(*result.ZEBCommand);
    if (result.CI)
        m_ui.CI->setText(*result.CI);
    if (result.REQUEST)
        m_ui.REQUEST->setPlainText(*result.REQUEST);
    Q_EMIT requestLineSelected(index);
}

void MainWindow::selectListLine(int index, int position)
{
    if (index < 0 || index >= int(m_ui.send_type.size()))
        return;
    QComboBox *list = m_ui.send_type[index];
    if (position < -1 || position >= list->count())
        return;
    if (position >= 0 && position != list->currentIndex()) {
        list->setCurrentIndex(position); // the change runs the handler
        return;
    }
    // No change signal comes for the line already selected, nor for an emptied selection.
    list->setCurrentIndex(position);
    guarded([this, index]() { send_type_Click(index); });
}

void MainWindow::ZEBSendOle_Click()
{
    Q_EMIT sendInvoked();
    if (!m_dispatcher)
        m_dispatcher = std::make_unique<SendDispatcher>(*this);
    m_dispatcher->send();
}

bool MainWindow::sendInProgress() const
{
    return m_dispatcher && m_dispatcher->busy();
}

void MainWindow::DoRepeatCheck()
{
    m_repeat->DoRepeatCheck();
}

void MainWindow::startActivityIndicator()
{
    m_indicator->start();
}

void MainWindow::stopActivityIndicator()
{
    m_indicator->stop();
}

void MainWindow::sweeper(SweeperPicture &o, float sweep, const QString &ms, qint16 qb_color_, qint16 clears)
{
    m_indicator->sweeper(o, sweep, ms, qb_color_, clears);
}

void MainWindow::MenuL2_File_Click(int index)
{
    if (index != 0)
        return;
    close();
    QCoreApplication::quit();
}

// ---- reply display ----------------------------------------------------------------------------------

bool MainWindow::DecodeReplyStatus(const qint16 &ReplyStatus, const qint16 &ReplySubStatus)
{
    const bool failed = ReplyDisplay::decodeReplyStatus(m_ui, m_state, ReplyStatus, ReplySubStatus);
    stopActivityIndicator();
    return failed;
}

void MainWindow::BumpCounterByOne(qint32 &Counter)
{
    ReplyDisplay::bumpCounterByOne(Counter);
}

void MainWindow::DisplayStats()
{
    ReplyDisplay::displayStats(m_ui, m_state);
}

// ---- services ---------------------------------------------------------------------------------------

qint32 MainWindow::GetElapsedTime()
{
#ifdef Q_OS_UNIX
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        const quint64 ms = quint64(now.tv_sec) * 1000u + quint64(now.tv_nsec) / 1000000u;
        return static_cast<qint32>(static_cast<quint32>(ms));
    }
#endif
    QElapsedTimer clock;
    clock.start();
    return static_cast<qint32>(static_cast<quint32>(clock.msecsSinceReference()));
}

GatewayClient &MainWindow::gatewayClient()
{
    if (!m_state.QDXObj)
        m_state.QDXObj = GatewayFactory::createClient();
    if (!m_state.QDXObj)
        throw GatewayError(GatewayErrors::ObjectMissing, QStringLiteral("Object variable not set"));
    return *m_state.QDXObj;
}

QString MainWindow::clientContext() const
{
    // Every send asks for it; the executable's name does not change while it runs.
    static const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return executable + QLatin1Char('.') + QString::number(m_state.StartTick);
}

void MainWindow::reportUnhandledError(const GatewayError &error)
{
    showErrorBox(error.number(), error.description());
}

void MainWindow::reportUnhandledError(const std::exception &error)
{
    showErrorBox(0, QString::fromLocal8Bit(error.what()));
}

void MainWindow::reportUnknownError()
{
    showErrorBox(0, QStringLiteral("Unknown error"));
}

void MainWindow::showErrorBox(int number, const QString &description)
{
    Q_EMIT unhandledErrorReported(number, description);
    if (m_unloading)
        return;
    // Not modal in the blocking sense: the console keeps handling its timers and replies.
    auto *box = new QMessageBox(QMessageBox::Critical, QCoreApplication::applicationName(),
                                QStringLiteral("Run-time error '%1':\n\n%2").arg(number).arg(description),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("unhandledErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// ---- window size ------------------------------------------------------------------------------------

qint32 MainWindow::outerWidthTwips() const
{
    return qRound(m_twips.fromPixelsX(width()));
}

qint32 MainWindow::outerHeightTwips() const
{
    return qRound(m_twips.fromPixelsY(height()));
}

qint32 MainWindow::innerWidthTwips() const
{
    return qRound(m_twips.fromPixelsX(centralWidget() ? centralWidget()->width() : width()));
}

void MainWindow::setOuterWidthTwips(qint32 width)
{
    setOuterSizeTwips(width, outerHeightTwips());
}

void MainWindow::setOuterSizeTwips(qint32 width, qint32 height)
{
    setFixedSize(m_twips.toPixels(width, height));
}

QSize MainWindow::minimumSizeRule(const QSize &current, const QSize &minimum, bool minimized)
{
    if (minimized)
        return current;
    QSize result = current;
    if (minimum.width() > result.width())
        result.setWidth(minimum.width());
    if (minimum.height() > result.height())
        result.setHeight(minimum.height());
    return result;
}

void MainWindow::applyMinimumSize()
{
    if (m_applyingMinimum || m_unloading)
        return;
    const QSize current(outerWidthTwips(), outerHeightTwips());
    const QSize wanted = minimumSizeRule(current, QSize(m_state.MinWidth, m_state.MinHeight), isMinimized());
    if (wanted == current)
        return;
    m_applyingMinimum = true;
    setOuterSizeTwips(wanted.width(), wanted.height());
    m_applyingMinimum = false;
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    applyMinimumSize();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Coming back from the task bar counts as a resize.
    if (event->type() == QEvent::WindowStateChange)
        applyMinimumSize();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Unloading MAIN ends the program: every window goes, no timer of ours fires again.
    if (!m_unloading) {
        m_unloading = true;
        m_ui.Timer1->stop();
        m_ui.SweeperTimer->stop();
        if (m_banner)
            m_banner->close();
        event->accept();
        QApplication::closeAllWindows();
        QCoreApplication::quit();
        return;
    }
    event->accept();
}

// ---- request fields ---------------------------------------------------------------------------------

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (startsUserChoice(event)) {
        for (size_t list = 0; list < m_ui.send_type.size(); ++list) {
            const QComboBox *combo = m_ui.send_type[list];
            if (combo && (watched == combo || watched == combo->lineEdit() || watched == combo->view()
                          || watched == combo->view()->viewport()))
                m_selectionJustHandled[list] = false;
        }
    }
    if (watched == m_ui.CI && isEnterKey(event)) {
        // Enter sends; the box gets no character.
        guarded([this]() { ZEBSendOle_Click(); });
        return true;
    }
    if (m_ui.send_type[0] && watched == m_ui.send_type[0]->lineEdit() && isEnterKey(event))
        return true; // Enter in the canned list's edit field does nothing

    if (watched == m_ui.CI || watched == m_ui.ZEBCommand) {
        auto *edit = static_cast<QLineEdit *>(watched);
        switch (event->type()) {
        case QEvent::FocusIn:
            edit->selectAll();
            // A click that gives the focus would place the cursor right after; select again on its
            // release unless the operator dragged a selection of his own.
            edit->setProperty("selectAllOnRelease",
                              static_cast<QFocusEvent *>(event)->reason() == Qt::MouseFocusReason);
            break;
        case QEvent::MouseButtonRelease:
            if (edit->property("selectAllOnRelease").toBool()) {
                edit->setProperty("selectAllOnRelease", false);
                if (!edit->hasSelectedText())
                    edit->selectAll();
            }
            break;
        case QEvent::FocusOut:
            edit->setProperty("selectAllOnRelease", false);
            break;
        default:
            break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
