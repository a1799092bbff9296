#include "kelvo/main_window.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "gateway/stats_window/statistics_window.h"
#include "kelvo/console/canned_list_rules.h"
#include "kelvo/console/reply_display.h"
#include "kelvo/console/send_controller.h"
#include "kelvo/console/system_tick.h"
#include "kelvo/control/activity_indicator.h"
#include "kelvo/control/repeat_engine.h"
#include "kelvo/control/session_control.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/request_list/custom_list.h"
#include "kelvo/request_list/request_list_box.h"
#include "requests/line_selection.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <limits>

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
    return static_cast<qint16>(
        qBound<double>(std::numeric_limits<qint16>::min(), qRound(value), std::numeric_limits<qint16>::max()));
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
    m_controller = new SendController(m_state, *this, this);
    buildControllers();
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

    const qint32 startTick = GetElapsedTime();
    setWindowTitle(DesignCaption + QStringLiteral(": ") + QString::number(startTick) + QStringLiteral(" - Rev ")
                   + m_options.version.numberText());
    m_ui.timer1delay->setText(QStringLiteral("1000"));
    m_ui.Timeoutbox->setText(QStringLiteral("60"));
    m_state.recordStartUp(startTick, clampToInt16(outerWidthTwips()), clampToInt16(outerHeightTwips()));

    show();
    // The banner came first and stays in front of the window that opened after it, also where no
    // window manager keeps a stay-on-top window above the others.
    if (m_banner)
        m_banner->raise();

    m_ui.send_type[1]->clear();
    m_ui.send_type[1]->clearEditText();
    for (const QString &line : CannedListRules::cannedRequestLines())
        addCannedLine(line);
    // Selecting from code runs the selection handler, exactly as the operator's choice does.
    const int info = m_ui.send_type[0]->findText(QStringLiteral("QDX INFO"), Qt::MatchFixedString);
    if (info >= 0)
        m_ui.send_type[0]->setCurrentIndex(info);

    m_ui.SweeperPic->setBorderVisible(false);
    m_loaded = true;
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
    canned->insertItem(CannedListRules::sortedInsertPosition(lines, line), line);
    if (selected < 0)
        canned->setCurrentIndex(-1);
}

// ---- controls ---------------------------------------------------------------------------------------

void MainWindow::buildControls()
{
    m_ui.setupUi(*this, m_twips);
    // The design size. The menu bar sits above the design area, which must hold the counters with
    // room for their second line.
    setOuterSizeTwips(DesignWidthTwips, CounterTopTwips + CounterHeightTwips
                                            + qRound(m_twips.fromPixelsY(menuBar()->sizeHint().height())));
}

void MainWindow::connectControls()
{
    connect(m_controller, &SendController::activityStarted, this, &MainWindow::startActivityIndicator);
    connect(m_controller, &SendController::activityStopped, this, &MainWindow::stopActivityIndicator);
    // A delay the repeat timer cannot take ends the cycle; the controller shows the error after the
    // reply, which stays in view.
    connect(m_controller, &SendController::repeatCheckDue, this, [this]() {
        if (const auto error = caughtError([this]() { DoRepeatCheck(); }, GatewayErrors::InvalidArgument))
            m_controller->reportRepeatFailure(error->number(), error->description());
    });
    connect(m_ui.ZEBSendOle, &QPushButton::clicked, this, [this]() { guarded([this]() { ZEBSendOle_Click(); }); });
    connect(m_ui.MenuL2_File[0], &QAction::triggered, this, [this]() { guarded([this]() { MenuL2_File_Click(0); }); });
    for (int list = 0; list < 2; ++list) {
        connect(m_ui.send_type[list], &QComboBox::currentIndexChanged, this, [this, list](int index) {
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

    const LineSelectionResult result = m_state.selectLine(line);
    m_lastChosenList = index;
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
    m_controller->send();
}

bool MainWindow::sendInProgress() const
{
    return m_controller->busy();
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
    return m_controller->decodeReplyStatus(ReplyStatus, ReplySubStatus);
}

void MainWindow::BumpCounterByOne(qint32 &Counter)
{
    ReplyDisplay::bumpCounterByOne(Counter);
}

void MainWindow::DisplayStats()
{
    m_controller->displayStats();
}

// ---- services ---------------------------------------------------------------------------------------

qint32 MainWindow::GetElapsedTime()
{
    return systemTick();
}

GatewayClient &MainWindow::gatewayClient()
{
    return m_controller->gatewayClient();
}

QString MainWindow::clientContext() const
{
    return m_controller->clientContext();
}

void MainWindow::reportUnhandledError(const GatewayError &error)
{
    showErrorBox(error.number(), error.description());
}

void MainWindow::reportUnhandledError(const std::exception &error)
{
    showErrorBox(0, QString::fromLocal8Bit(error.what()));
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

void MainWindow::applyMinimumSize()
{
    if (m_applyingMinimum || m_unloading)
        return;
    const QSize current(outerWidthTwips(), outerHeightTwips());
    const QSize wanted = ConsoleState::minimumSizeRule(current, m_state.minimumSize(), isMinimized());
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
            if (combo
                && (watched == combo || watched == combo->lineEdit() || watched == combo->view()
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
