/*
 * Builds a frameless, always-on-top about banner whose layout is given in design units that
 * m_twips turns into pixels, and paints its backgrounds, border and logo in code. The constructor
 * sizes the window and creates every label with placeholder text; ShowIt then fills in the version
 * and file date, lines the labels up under the first heading, picks one of two backgrounds by
 * display depth and, when asked, starts the unload timer and shows the window centred on its
 * screen. Each ShowIt step reads geometry that earlier steps set, so their order matters. A key
 * press, the timer or any other close emits unloaded exactly once.
 */
#include "kelvo/about_window.h"

#include "gateway/core/gateway_error.h"
#include "suite_version.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QLocale>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

namespace {

// Each banner step stands on its own: a step that fails is skipped and the next one runs.
template<typename Step>
void attempt(Step &&step)
{
    caughtError(step);
}

// Sizes a label to its text, keeping its horizontal centre and its top.
void fitTextAboutCentre(QLabel *label)
{
    // The centre is taken before resizing. For example, x 100 and width 80 give centre 140; a hint
    // width of 120 then gives x 80, which keeps the centre at 140. Integer halving can shift an
    // odd width by one pixel.
    const int centre = label->x() + label->width() / 2;
    const QSize size = label->sizeHint();
    label->setGeometry(centre - size.width() / 2, label->y(), size.width(), size.height());
}

// Qt uses the first family in the list that is installed, so the banner looks alike on systems
// with different fonts.
QFont bannerFont(double pointSize)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans")});
    font.setPointSizeF(pointSize);
    font.setBold(true);
    return font;
}

// These are design units, converted through m_twips. BackgroundHeight is 690 units shorter than
// the window, so the legal lines near the foot lie on the window's own white palette.
constexpr double DesignWidth = 6450;
constexpr double DesignHeight = 5190;
constexpr double BackgroundHeight = 4500;
constexpr double LogoSide = 600;
constexpr double TextMargin = 240;

} // namespace

// Copies the build-time constants; the two texts are read as UTF-8.
VersionInfo VersionInfo::fromBuild()
{
    VersionInfo version;
    version.major = SuiteVersion::major;
    version.minor = SuiteVersion::minor;
    version.revision = SuiteVersion::revision;
    version.productName = QString::fromUtf8(SuiteVersion::productName);
    version.comments = QString::fromUtf8(SuiteVersion::comments);
    return version;
}

// For example, major 3, minor 1 and revision 12 give "3.1.12", with no zero padding.
QString VersionInfo::numberText() const
{
    return QString::number(major) + QLatin1Char('.') + QString::number(minor) + QLatin1Char('.')
           + QString::number(revision);
}

// The widget deletes itself after it closes, so a pointer kept past unloaded is left dangling.
AboutWindow::AboutWindow(VersionInfo version, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_version(std::move(version))
    , m_executablePath(QCoreApplication::applicationFilePath())
{
    setObjectName(QStringLiteral("frmAbout"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(bannerFont(8.25));
    setFocusPolicy(Qt::StrongFocus);
    // This must come before setFixedSize and buildControls, because both convert design units
    // through m_twips.
    m_twips = TwipsScale::forWidget(*this);
    setFixedSize(m_twips.toPixels(DesignWidth, DesignHeight));
    buildControls();

    // The default depth source is the window's screen, falling back to the primary screen, and
    // then to 0. ShowIt treats 0 as a reason to leave both backgrounds hidden.
    m_depthQuery = [this]() {
        const QScreen *display = screen() ? screen() : QGuiApplication::primaryScreen();
        return display ? display->depth() : 0;
    };
}

AboutWindow::~AboutWindow() = default;

void AboutWindow::buildControls()
{
    // Labels are parented to the window, so they are deleted with it. Their translucent background
    // lets the background picture show through.
    auto makeLabel = [this](const QString &name, const QString &text, double pointSize) {
        auto *label = new QLabel(text, this);
        label->setObjectName(name);
        label->setFont(bannerFont(pointSize));
        label->setAttribute(Qt::WA_TranslucentBackground);
        label->setAutoFillBackground(false);
        return label;
    };
    // The label is sized to its text and placed by its top-left corner. ShowIt recentres it later.
    auto placeTop = [this](QLabel *label, double left, double top) {
        label->adjustSize();
        label->move(m_twips.toPixelsX(left), m_twips.toPixelsY(top));
    };

    // The backgrounds come first so that every label and the logo lie in front of them. Only the
    // one the display needs is ever drawn (ShowIt), which keeps the banner quick to come up.
    const QSize backgroundSize = m_twips.toPixels(DesignWidth, BackgroundHeight);
    m_ui.imgBackground = new QLabel(this);
    m_ui.imgBackground->setObjectName(QStringLiteral("imgBackground"));
    m_ui.imgBackground->setGeometry(QRect(QPoint(0, 0), backgroundSize));
    m_ui.imgBackground->hide();
    m_ui.imgBackground256 = new QLabel(this);
    m_ui.imgBackground256->setObjectName(QStringLiteral("imgBackground256"));
    m_ui.imgBackground256->setGeometry(QRect(QPoint(0, 0), backgroundSize));
    m_ui.imgBackground256->hide();

    // These are placeholder texts. ShowIt replaces the name, description, version and date when it
    // has values for them.
    m_ui.lblHeading[0] = makeLabel(QStringLiteral("lblHeading_0"), QStringLiteral("Product Name"), 12);
    m_ui.lblHeading[0]->setAlignment(Qt::AlignCenter);
    // Its design box (2745 from the left, 960 wide) is centred on the window; a centred label that
    // is sized to its text keeps that centre.
    m_ui.lblHeading[0]->setGeometry(m_twips.toPixels(2745, 330, 960, 300));
    fitTextAboutCentre(m_ui.lblHeading[0]);
    m_ui.lblHeading[1] = makeLabel(QStringLiteral("lblHeading_1"), QStringLiteral("for Win32®"), 9.75);
    m_ui.lblHeading[1]->setAlignment(Qt::AlignCenter);
    placeTop(m_ui.lblHeading[1], 2745, 690);
    m_ui.lblProductID = makeLabel(QStringLiteral("lblProductID"), QStringLiteral("Product Description"), 9.75);
    placeTop(m_ui.lblProductID, 2745, 1320);
    m_ui.lblVersionInfo = makeLabel(QStringLiteral("lblVersionInfo"), QStringLiteral("Version: 99.99.99"), 9.75);
    placeTop(m_ui.lblVersionInfo, 2745, 1590);
    m_ui.lblVersionDate = makeLabel(QStringLiteral("lblVersionDate"), QStringLiteral("99 XXX 1999, 99:99PM"), 9.75);
    m_ui.lblVersionDate->setAlignment(Qt::AlignCenter);
    placeTop(m_ui.lblVersionDate, 2745, 1860);

    // Wrapped texts span the window less a margin on each side: 6450 − 2 × 240 = 5970 units wide,
    // starting 240 units in.
    const int textLeft = m_twips.toPixelsX(TextMargin);
    const int textWidth = m_twips.toPixelsX(DesignWidth - 2 * TextMargin);
    // The height comes from heightForWidth, so wrapped lines are not clipped at the computed
    // width.
    auto placeWrapped = [&](QLabel *label, double top) {
        label->setWordWrap(true);
        label->setGeometry(textLeft, m_twips.toPixelsY(top), textWidth, label->heightForWidth(textWidth));
    };
    m_ui.lblCopyright =
        makeLabel(QStringLiteral("lblCopyright"),
                  QStringLiteral("Copyright © 1997-2026 The Kelvo developers. All rights reserved."), 8.25);
    m_ui.lblCopyright->setAlignment(Qt::AlignCenter);
    placeWrapped(m_ui.lblCopyright, 4440);
    m_ui.lblLegal[0] =
        makeLabel(QStringLiteral("lblLegal_0"), QStringLiteral("Made for testing QDX gateway installations."), 8.25);
    m_ui.lblLegal[0]->setAlignment(Qt::AlignCenter);
    placeWrapped(m_ui.lblLegal[0], 4680);
    m_ui.lblLegal[1] = makeLabel(QStringLiteral("lblLegal_1"),
                                 QStringLiteral("Use it only on systems you are authorised to test."), 8.25);
    m_ui.lblLegal[1]->setAlignment(Qt::AlignCenter);
    placeWrapped(m_ui.lblLegal[1], 4920);

    const int logoSide = m_twips.toPixelsX(LogoSide);
    m_ui.imgCorvane = new QLabel(this);
    m_ui.imgCorvane->setObjectName(QStringLiteral("imgCorvane"));
    m_ui.imgCorvane->setAttribute(Qt::WA_TranslucentBackground);
    m_ui.imgCorvane->setPixmap(drawLogo(logoSide));
    m_ui.imgCorvane->setGeometry(0, 0, logoSide, logoSide);

    // The timer's interval is set only in ShowIt. Its timeout stops the timer before closing, so
    // it fires once; closeEvent also stops it.
    m_ui.tmrUnload = new QTimer(this);
    m_ui.tmrUnload->setObjectName(QStringLiteral("tmrUnload"));
    connect(m_ui.tmrUnload, &QTimer::timeout, this, [this]() {
        m_ui.tmrUnload->stop();
        attempt([this]() { close(); });
    });
}

// This replaces the constructor's screen lookup. An empty function makes queryDepth return 0,
// which leaves no background shown.
void AboutWindow::setDepthQuery(DepthQuery query)
{
    m_depthQuery = std::move(query);
}

// ShowIt reads this path's last-modified time for the date label; the default path is the running
// executable.
void AboutWindow::setExecutablePath(const QString &path)
{
    m_executablePath = path;
}

// For example, 3.1.12 gives "Version: 3.1.12".
QString AboutWindow::versionLine(const VersionInfo &version)
{
    return QStringLiteral("Version: ") + version.numberText();
}

int AboutWindow::queryDepth() const
{
    return m_depthQuery ? m_depthQuery() : 0;
}

// WithTimer is only read. When it is false, the labels and background are prepared, but the window
// is neither shown nor centred here, and the timer does not start.
void AboutWindow::ShowIt(bool &WithTimer)
{
    // With the palette white and autofill on, any area no background picture covers paints white.
    attempt([this]() {
        QPalette white = palette();
        white.setColor(QPalette::Window, Qt::white);
        setPalette(white);
        setAutoFillBackground(true);
        raise();
    });
    attempt([this]() {
        // An empty name or description keeps its placeholder text.
        if (!m_version.productName.isEmpty()) {
            m_ui.lblHeading[0]->setText(m_version.productName);
            fitTextAboutCentre(m_ui.lblHeading[0]);
        }
        if (!m_version.comments.isEmpty()) {
            m_ui.lblProductID->setText(m_version.comments);
            m_ui.lblProductID->adjustSize();
        }
    });
    attempt([this]() {
        m_ui.lblVersionInfo->setText(versionLine(m_version));
        m_ui.lblVersionInfo->adjustSize();
    });
    attempt([this]() {
        // QFileInfo gives an invalid time for a missing file or an empty path.
        const QDateTime changed = QFileInfo(m_executablePath).lastModified();
        if (!changed.isValid())
            return; // the design text stays
        m_ui.lblVersionDate->setText(QLocale::system().toString(changed, QLocale::ShortFormat));
        m_ui.lblVersionDate->adjustSize();
    });
    attempt([this]() {
        // Everything lines up under the first heading's centre.
        const QLabel *heading = m_ui.lblHeading[0];
        // The centre is rounded. For example, x 80 and width 121 give 140.5, which rounds to 141.
        // Each label is then moved so its own centre matches, and its top is kept.
        const int centre = qRound(heading->x() + heading->width() / 2.0);
        for (QLabel *label : {m_ui.lblHeading[1], m_ui.lblProductID, m_ui.lblVersionInfo, m_ui.lblVersionDate})
            label->move(qRound(centre - label->width() / 2.0), label->y());
    });
    attempt([this]() {
        // When the depth is not known, both backgrounds stay hidden as buildControls left them.
        const int depth = queryDepth();
        if (depth <= 0)
            return;
        // The other picture is hidden in case an earlier ShowIt showed it. Each picture is drawn
        // only on first use and then kept for later calls.
        QLabel *shown = usesDeepBackground(depth) ? m_ui.imgBackground : m_ui.imgBackground256;
        QLabel *hidden = shown == m_ui.imgBackground ? m_ui.imgBackground256 : m_ui.imgBackground;
        hidden->hide();
        if (shown->pixmap().isNull())
            shown->setPixmap(drawBackground(shown->size(), shown == m_ui.imgBackground));
        shown->setScaledContents(true);
        // The width follows the window and the height is kept. Scaled contents stretch the kept
        // pixmap if the sizes differ. lower then puts the picture behind every label and the logo.
        shown->resize(width(), shown->height());
        shown->show();
        shown->lower();
    });
    attempt([this]() {
        QLabel *logo = m_ui.imgCorvane;
        logo->move((width() - logo->width()) / 2, m_ui.lblCopyright->y() - logo->height());
    });
    attempt([this]() {
        QLabel *copyright = m_ui.lblCopyright;
        copyright->move((width() - copyright->width()) / 2, copyright->y());
    });
    attempt([this]() {
        for (QLabel *legal : m_ui.lblLegal) {
            const int width = m_ui.lblCopyright->width();
            legal->setGeometry(m_ui.lblCopyright->x(), legal->y(), width, legal->heightForWidth(width));
        }
    });
    if (WithTimer) {
        attempt([this]() {
            setWindowTitle(QString());
            // The window closes by itself UnloadDelayMs after it is shown, unless a key or another
            // close comes first.
            m_ui.tmrUnload->setInterval(UnloadDelayMs);
            m_ui.tmrUnload->start();
            // Zero keeps the banner modeless.
            qint16 modeless = 0;
            ShowCentered(this, modeless);
        });
    }
}

// Nothing happens for a null window. A nonzero ModalFlag makes the window application modal before
// it is shown; the flag is only read.
void AboutWindow::ShowCentered(QWidget *frmToShow, qint16 &ModalFlag)
{
    if (!frmToShow)
        return;
    // The window is centred on the whole screen geometry, using the frame size. For example, a
    // 1920×1080 screen at 0,0 and a 430×346 frame give a position of 745,367.
    auto centre = [frmToShow]() {
        const QScreen *display = frmToShow->screen() ? frmToShow->screen() : QGuiApplication::primaryScreen();
        if (!display)
            return;
        const QRect area = display->geometry();
        const QSize outer = frmToShow->frameGeometry().size();
        frmToShow->move(area.x() + area.width() / 2 - outer.width() / 2,
                        area.y() + area.height() / 2 - outer.height() / 2);
    };
    attempt(centre);
    // The size is captured before show, so the window is centred again only when showing changed
    // its frame.
    attempt([&]() {
        const QSize estimated = frmToShow->frameGeometry().size();
        if (ModalFlag != 0)
            frmToShow->setWindowModality(Qt::ApplicationModal);
        frmToShow->show();
        // The frame a window manager adds is known only once the window is shown.
        if (frmToShow->frameGeometry().size() != estimated)
            centre();
        frmToShow->raise();
        frmToShow->activateWindow();
    });
}

void AboutWindow::keyPressEvent(QKeyEvent *event)
{
    // Any key unloads the banner; the key itself goes nowhere.
    event->accept();
    // Accepting the event keeps it from reaching the parent widget.
    attempt([this]() { close(); });
}

void AboutWindow::closeEvent(QCloseEvent *event)
{
    // The flag keeps unloaded from being emitted twice when close runs more than once, for example
    // from both the timer and a key. The close is always accepted.
    if (!m_unloaded) {
        m_unloaded = true;
        m_ui.tmrUnload->stop();
        Q_EMIT unloaded();
    }
    event->accept();
}

void AboutWindow::paintEvent(QPaintEvent *event)
{
    // Child pictures paint over this border. Shrinking the rectangle by one pixel keeps the right
    // and bottom lines inside the widget.
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setPen(borderColour());
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

QPixmap AboutWindow::drawBackground(const QSize &size, bool deep)
{
    QPixmap picture(size);
    // The white fill means any part left unpainted matches the window.
    picture.fill(Qt::white);
    QPainter painter(&picture);
    const qreal w = size.width();
    const qreal h = size.height();

    if (deep) {
        painter.setRenderHint(QPainter::Antialiasing);
        // A cool sky fading into the white of the window, so the text at the foot blends in.
        QLinearGradient sky(0, 0, 0, h);
        sky.setColorAt(0.0, QColor(0xd6, 0xe4, 0xf5));
        sky.setColorAt(0.55, QColor(0xee, 0xf4, 0xfb));
        sky.setColorAt(1.0, Qt::white);
        painter.fillRect(picture.rect(), sky);

        // Fine diagonal hatching, barely there, gives the surface some texture. One tile, repeated.
        QPixmap tile(7, 7);
        tile.fill(Qt::transparent);
        {
            QPainter tilePainter(&tile);
            tilePainter.setPen(QColor(0x1f, 0x4e, 0x8c, 12));
            tilePainter.drawLine(0, 6, 6, 0);
        }
        // The brush repeats the 7×7 tile across the whole picture. The diagonal line's alpha of 12
        // keeps the hatching faint.
        painter.fillRect(picture.rect(), QBrush(tile));

        // Two soft ribbons sweeping across the lower half.
        auto ribbon = [&](qreal y, qreal swing, qreal thickness, const QColor &colour) {
            // The top edge curves from (0, y) to (w, y − 0.4·swing), and the bottom edge is the
            // same curve lowered by the thickness. The fade gradient is clear at both sides and
            // full colour in the middle. For example, when h is 300, the first ribbon starts at y
            // 156, with a swing and thickness of 30.
            QPainterPath path;
            path.moveTo(0, y);
            path.cubicTo(w * 0.35, y - swing, w * 0.65, y + swing, w, y - swing * 0.4);
            path.lineTo(w, y - swing * 0.4 + thickness);
            path.cubicTo(w * 0.65, y + swing + thickness, w * 0.35, y - swing + thickness, 0, y + thickness);
            path.closeSubpath();
            QLinearGradient fade(0, 0, w, 0);
            QColor clear = colour;
            clear.setAlpha(0);
            fade.setColorAt(0.0, clear);
            fade.setColorAt(0.5, colour);
            fade.setColorAt(1.0, clear);
            painter.fillPath(path, fade);
        };
        ribbon(h * 0.52, h * 0.10, h * 0.10, QColor(0x3d, 0x7c, 0xc9, 40));
        ribbon(h * 0.60, h * 0.07, h * 0.05, QColor(0x1f, 0x4e, 0x8c, 30));

        // A slim accent along the top edge.
        QLinearGradient accent(0, 0, w, 0);
        accent.setColorAt(0.0, QColor(0x15, 0x3e, 0x75));
        accent.setColorAt(1.0, QColor(0x3d, 0x7c, 0xc9));
        painter.fillRect(QRectF(0, 0, w, 4), accent);
    } else {
        // Flat bands in colours an 8-bit palette holds exactly, so nothing dithers.
        painter.fillRect(QRectF(0, 0, w, h * 0.50), QColor(0xcc, 0xcc, 0xff));
        // The bands cover 0–50%, 50–62% and 62–100% of the height, with a 2-pixel rule just above
        // the first split. For example, when h is 300, the bands are 0–150, 150–186 and 186–300,
        // and the rule covers 148–150.
        painter.fillRect(QRectF(0, h * 0.50, w, h * 0.12), QColor(0xcc, 0xff, 0xff));
        painter.fillRect(QRectF(0, h * 0.62, w, h * 0.38), Qt::white);
        painter.fillRect(QRectF(0, 0, w, 4), QColor(0x33, 0x66, 0x99));
        painter.fillRect(QRectF(0, h * 0.50 - 2, w, 2), QColor(0x33, 0x66, 0x99));
    }
    // The window's edge runs along the picture's sides; the window draws the rest of it.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Antialiasing is off so the 1-pixel lines fall on whole pixels. The right line sits at width
    // − 1, and no bottom line is drawn.
    painter.setPen(borderColour());
    painter.drawLine(0, 0, 0, size.height() - 1);
    painter.drawLine(size.width() - 1, 0, size.width() - 1, size.height() - 1);
    painter.drawLine(0, 0, size.width() - 1, 0);
    return picture;
}

QPixmap AboutWindow::drawLogo(int side)
{
    QPixmap logo(side, side);
    // The transparent fill keeps the corners outside the rounded badge see-through.
    logo.fill(Qt::transparent);
    QPainter painter(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;

    // A badge with a gate in the middle: a request passes in, a reply comes back.
    QLinearGradient badge(0, 0, 0, s);
    badge.setColorAt(0.0, QColor(0x3d, 0x7c, 0xc9));
    badge.setColorAt(1.0, QColor(0x15, 0x3e, 0x75));
    // The outline is side/40 wide but never thinner than one pixel. For example, a 600-pixel side
    // gives 15, and a 20-pixel side gives 1.
    painter.setPen(QPen(QColor(0x0f, 0x2d, 0x57), qMax(1.0, s / 40)));
    painter.setBrush(badge);
    painter.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.2, s * 0.2);

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The bar spans 46% to 54% of the width, which centres it, and 16% to 84% of the height.
    painter.drawRoundedRect(QRectF(s * 0.46, s * 0.16, s * 0.08, s * 0.68), s * 0.03, s * 0.03);

    auto arrow = [&](qreal y, bool rightwards, const QColor &colour) {
        // The shaft runs between 16% and 84% of the side. Each head stroke runs back 14% of the
        // side from the tip and 10% up or down.
        const qreal from = rightwards ? s * 0.16 : s * 0.84;
        const qreal to = rightwards ? s * 0.84 : s * 0.16;
        const qreal head = rightwards ? -s * 0.14 : s * 0.14;
        painter.setPen(QPen(colour, s * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(QPointF(from, y), QPointF(to, y));
        painter.drawLine(QPointF(to, y), QPointF(to + head, y - s * 0.1));
        painter.drawLine(QPointF(to, y), QPointF(to + head, y + s * 0.1));
    };
    arrow(s * 0.36, true, Qt::white);
    arrow(s * 0.64, false, QColor(0x9f, 0xd8, 0xff));
    return logo;
}
