#pragma once

#include <array>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolButton;
class SweeperPicture;
class TwipsScale;

// The main window's controls, by their design names. Each carries that name as its objectName
// (indexed ones as name_index), which is what tests and operators' scripts find them by.
struct MainUi
{
    // Makes every control of the window in its design place, scaled by twips; the window's size is
    // left to the window.
    void setupUi(QMainWindow &window, const TwipsScale &twips);

    // The counters along the bottom: one line of caption and count, or two when the count is long.
    static constexpr int CounterTopTwips = 6030;
    static constexpr int CounterHeightTwips = 2 * 195 + 60;

    // Button rows and counters
    QPushButton *ZEBSendOle = nullptr;    // "Send"
    QPushButton *StopRepeat = nullptr;    // "Stop"
    QPushButton *Command1 = nullptr;      // "Statistics"
    QPushButton *Reset = nullptr;         // "Reset Replay Key"
    QPushButton *ConnectBtn = nullptr;    // "Start Session"
    QPushButton *DisconnectBtn = nullptr; // "Stop Session"
    QPushButton *cmdQDXStatus = nullptr;  // "QDX Status"
    QPushButton *cmdCancel = nullptr;     // "Cancel Request"
    QPushButton *Custom_Btn = nullptr;    // ">>" / "<<"
    QLabel *ReqSent = nullptr;
    QLabel *RepliesRcvd = nullptr;
    QLabel *Timeouts = nullptr;
    QLabel *lblRequestsCanceled = nullptr;
    QTimer *SweeperTimer = nullptr;
    QTimer *Timer1 = nullptr;
    QMenu *Menu_File = nullptr;
    std::array<QAction *, 1> MenuL2_File{};

    // Standard Requests
    QGroupBox *fraStandardRequests = nullptr;
    QLineEdit *QDXName = nullptr;
    QLineEdit *ZEBCommand = nullptr;
    QLineEdit *CI = nullptr;
    QLineEdit *Vondrel = nullptr;
    QLineEdit *serverclass = nullptr;
    QLineEdit *Timeoutbox = nullptr;
    QPlainTextEdit *REQUEST = nullptr;
    std::array<QComboBox *, 2> send_type{}; // 0 canned (sorted), 1 custom
    SweeperPicture *SweeperPic = nullptr;
    QCheckBox *Waited = nullptr;
    QGroupBox *fraRepeat = nullptr; // the caption-less repeat frame
    QCheckBox *RepeatCheck = nullptr;
    QRadioButton *RepeatOne = nullptr;
    QRadioButton *RepeatAll = nullptr;
    QLineEdit *timer1delay = nullptr;
    QCheckBox *chkStopOnError = nullptr;

    // Responses
    QGroupBox *fraResponse = nullptr;
    QPlainTextEdit *receive = nullptr;
    QLabel *pnlReturnCode = nullptr;
    QLabel *pnlStatus = nullptr;
    QLabel *pnlSubstatus = nullptr;
    QLabel *pnlRequestID = nullptr;

    // Custom Requests
    QGroupBox *fraCustomRequests = nullptr;
    std::array<QToolButton *, 5> Maint_Btn{};
    QPushButton *cmdLoadCustomList = nullptr; // "Load…": the list from a request file
    QPushButton *cmdOpenCapture = nullptr;    // "Capture…" (Open capture): the list from a capture's requests
    QPushButton *cmdSaveCustomList = nullptr; // "Save…": the list to a request file
    QCheckBox *CustomRequestCk = nullptr;

    // Session
    QGroupBox *fraSession = nullptr;
    QLineEdit *UserID = nullptr;
    QLineEdit *Password = nullptr;
    QLineEdit *ZEBID = nullptr;
    QLineEdit *VondrelCtlNode = nullptr;

    // Control
    QGroupBox *fraControl = nullptr;
    QLineEdit *txtRequestID = nullptr;
    std::array<QLabel *, 7> lblQDXStatusLabels{};
    QLabel *lblRequestTag = nullptr;
    QLabel *lblUserID = nullptr;
    QLabel *lblZEBID = nullptr;
    QLabel *lblQDepth = nullptr;
    QLabel *lblRecordReplayState = nullptr;
    QLabel *lblSessionState = nullptr;
};
