#pragma once

#include "gateway/core/gateway_error.h"
#include "kelvo/about_window.h"
#include "kelvo/console/console_state.h"
#include "kelvo/console/console_view.h"
#include "kelvo/control/console_handlers.h"
#include "kelvo/main_ui.h"
#include "twips/twips_scale.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <exception>

class ActivityIndicator;
class CustomRequestList;
class GatewayClient;
class RepeatEngine;
class SessionControl;
class SendController;

// MAIN, the console's main window: its whole working surface and the owner of the state that the
// console shares. Constructing it runs the start-up steps, which show the window. It is the view of
// the send controller, which holds the console's send logic without widgets, and owns the controllers
// of its other controls, which see it only through ConsoleHandlers and ConsoleGeometry.
class MainWindow final
    : public QMainWindow
    , public ConsoleView
    , public ConsoleHandlers
    , public ConsoleGeometry
    , public CustomListFiles
{
    Q_OBJECT
public:
    struct Options
    {
        bool showBanner = true; // tests start without the four-second banner
        VersionInfo version = VersionInfo::fromBuild();
    };

    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(const Options &options, QWidget *parent = nullptr);
    ~MainWindow() override;

    MainUi &ui() { return m_ui; }
    ConsoleState &state() { return m_state; }
    const VersionInfo &version() const { return m_options.version; }
    // The start-up banner while it is up.
    AboutWindow *banner() const { return m_banner; }

    // The system's millisecond tick since boot, wrapping as a signed 32-bit number.
    static qint32 GetElapsedTime();

    // Shows a reply's status pair, counts it, refreshes the counters and stops the activity
    // indicator. True when the status is an error.
    bool DecodeReplyStatus(const qint16 &ReplyStatus, const qint16 &ReplySubStatus);
    static void BumpCounterByOne(qint32 &Counter);
    void DisplayStats();

    // Selection handler of both request lists (0 canned, 1 custom): fills the request fields from the
    // selected line. Runs for every selection, the operator's and the program's.
    void send_type_Click(int index) override;
    // Selects a line of a request list from code (-1: none) and runs its selection handler exactly
    // once, also when that line was selected already; a position outside the list does nothing.
    void selectListLine(int index, int position) override;
    // Send. Runs for the button, Enter in CI and the repeat timer; emits sendInvoked() first.
    void ZEBSendOle_Click() override;
    // A waited send keeps timers running while it waits; this tells them a send is under way.
    bool sendInProgress() const override;
    // Arms Timer1 with the delay box's value when "Repeat" is checked. Throws GatewayError for a
    // delay that is no number in 0..32767.
    void DoRepeatCheck();
    void startActivityIndicator();
    void stopActivityIndicator();
    // Draws one frame of the activity indicator on a picture box and updates SweeperState.
    void sweeper(SweeperPicture &o, float sweep, const QString &ms, qint16 qb_color_, qint16 clears);

    // The controllers of the Send button, the session buttons, the repeat engine and the activity
    // indicator.
    SendController &sendController() { return *m_controller; }
    SessionControl &sessionControl() { return *m_session; }
    RepeatEngine &repeatEngine() { return *m_repeat; }
    ActivityIndicator &activityIndicator() { return *m_indicator; }

    // QDXObj, created through the factory on first use. Throws GatewayError if none can be made.
    GatewayClient &gatewayClient();
    // Executable name without extension, ".", StartTick: tells this run's requests apart.
    QString clientContext() const;

    // An error that would escape a handler is shown in a message box and the program goes on.
    // guarded() runs a handler so that no exception leaves it.
    void reportUnhandledError(const GatewayError &error) override;
    void reportUnhandledError(const std::exception &error);

    // Twips to pixels for the console's font: the design's places grow with a wider or taller font.
    const TwipsScale &twips() const override { return m_twips; }

    // Window size in twips. "Outer" is the window's own area including its menu bar; the frame
    // that the window manager draws around it is not the program's. Setting a size keeps the
    // window fixed at it, as the operator cannot drag a fixed border.
    qint32 outerWidthTwips() const override;
    qint32 outerHeightTwips() const;
    qint32 innerWidthTwips() const override;
    void setOuterWidthTwips(qint32 width) override;
    bool maximized() const override { return isMaximized(); }
    void setOuterSizeTwips(qint32 width, qint32 height);

    // Adds a line to the canned list at its sorted place without touching the selection.
    void addCannedLine(const QString &line);

    // The view of the send controller: the fields it reads and what it shows.
    QString qdxName() const override;
    QString zebCommand() const override;
    QString ci() const override;
    QString requestText() const override;
    QString vondrel() const override;
    QString server() const override;
    QString timeoutText() const override;
    bool waited() const override;
    bool stopOnError() const override;
    int cannedPosition() const override;
    QStringList expectationLines() const override;
    void showReplyText(const QString &text) override;
    void appendReplyLine(const QString &line) override;
    void clearOutcome() override;
    void showReturnCode(const QString &code) override;
    void showRequestId(const QString &id) override;
    void showReplyStatus(const QString &status, const QString &subStatus, bool failed) override;
    void showCounters(const QString &requestsSent, const QString &repliesReceived,
                      const QString &waitedTimeouts) override;

    // Where the custom list's Load and Save ask for files: a file dialog and a message box.
    QString chooseCustomListToLoad() override;
    QString chooseCaptureToOpen() override;
    QString chooseCustomListToSave() override;
    void showCustomListProblem(const QString &problem) override;
    // Another chooser for Load and Save (a test's); null goes back to the window's own.
    void setCustomListFiles(CustomListFiles *files);
    CustomRequestList &customList() { return *m_customList; }

    static constexpr int DesignWidthTwips = 6390;
    static constexpr int DesignHeightTwips = 6300;
    static constexpr int RightColumnLeftTwips = 6450;
    static constexpr int CounterTopTwips = MainUi::CounterTopTwips;
    static constexpr int CounterHeightTwips = MainUi::CounterHeightTwips;

Q_SIGNALS:
    // Each time the Send handler runs, whatever started it.
    void sendInvoked();
    // Each time the selection handler of a request list runs (index 0 canned, 1 custom).
    void requestLineSelected(int index);
    // Each time an error that escaped a handler is shown.
    void unhandledErrorReported(int number, const QString &description);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    // The controllers of the session buttons, the repeat engine, the activity indicator and the
    // custom list, each given the controls it drives.
    void buildControllers();
    void connectControls();
    void Form_Load();
    void MenuL2_File_Click(int index);
    void applyMinimumSize();
    void showErrorBox(int number, const QString &description);
    void onListIndexChanged(int list);
    void onListActivated(int list);

    Options m_options;
    TwipsScale m_twips;
    MainUi m_ui;
    ConsoleState m_state;
    SendController *m_controller = nullptr;
    std::unique_ptr<SessionControl> m_session;
    std::unique_ptr<RepeatEngine> m_repeat;
    std::unique_ptr<ActivityIndicator> m_indicator;
    std::unique_ptr<CustomRequestList> m_customList;
    QPointer<AboutWindow> m_banner;
    std::array<bool, 2> m_selectionJustHandled{};
    int m_lastChosenList = 0; // the list whose selection handler ran last: its line is the one sent
    bool m_loaded = false;
    bool m_unloading = false;
    bool m_applyingMinimum = false;
};
