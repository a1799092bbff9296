#pragma once

#include "twips/twips_scale.h"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;
class QPixmap;
class QTimer;

// The program's version information: what the banner and the main window's caption show.
struct VersionInfo
{
    int major = 0;
    int minor = 0;
    int revision = 0;
    QString productName;
    QString comments;

    // The version this build was made with.
    static VersionInfo fromBuild();
    // "major.minor.revision", plain decimal numbers.
    QString numberText() const;
};

// The banner's controls, by their design names (also their objectNames).
struct AboutUi
{
    std::array<QLabel *, 2> lblHeading{};
    QLabel *lblProductID = nullptr;
    QLabel *lblVersionInfo = nullptr;
    QLabel *lblVersionDate = nullptr;
    QLabel *lblCopyright = nullptr;
    std::array<QLabel *, 2> lblLegal{};
    QLabel *imgCorvane = nullptr;
    QLabel *imgBackground = nullptr;
    QLabel *imgBackground256 = nullptr;
    QTimer *tmrUnload = nullptr;
};

// The About window, shown as the self-closing start-up banner. It deletes itself when it closes.
class AboutWindow final : public QWidget
{
    Q_OBJECT
public:
    // Bits per pixel of the display; 0 or less when it cannot be told.
    using DepthQuery = std::function<int()>;

    explicit AboutWindow(VersionInfo version = VersionInfo::fromBuild(), QWidget *parent = nullptr);
    ~AboutWindow() override;

    // Fills and lays out the window; with WithTimer shows it as a banner that closes itself after
    // four seconds. Returns at once. A step that fails is skipped.
    void ShowIt(bool &WithTimer);
    // Centres a window on its screen and shows it; ModalFlag 0 shows it without blocking.
    static void ShowCentered(QWidget *frmToShow, qint16 &ModalFlag);

    void setDepthQuery(DepthQuery query);
    void setExecutablePath(const QString &path);
    const AboutUi &ui() const { return m_ui; }
    // Twips to pixels for the banner's font.
    const TwipsScale &twips() const { return m_twips; }

    static QString versionLine(const VersionInfo &version);
    // The 256-colour picture serves displays of 8 bits per pixel or fewer.
    static bool usesDeepBackground(int bitsPerPixel) { return bitsPerPixel > 8; }
    static QPixmap drawBackground(const QSize &size, bool deep);
    static QPixmap drawLogo(int side);

    static constexpr int UnloadDelayMs = 4000;
    // The thin edge that stands in for the dialog border a frameless window lacks.
    static QColor borderColour() { return QColor(0x0f, 0x2d, 0x57); }

Q_SIGNALS:
    // Emitted once, as the window is unloaded (by a key or by the timer).
    void unloaded();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildControls();
    int queryDepth() const;

    VersionInfo m_version;
    AboutUi m_ui;
    TwipsScale m_twips;
    DepthQuery m_depthQuery;
    QString m_executablePath;
    bool m_unloaded = false;
};
