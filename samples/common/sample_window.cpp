/*
 * Builds the fixed-size main window shared by the sample clients. It holds a File menu whose Exit
 * closes the window, a non-wrapping fixed-font reply box sized in twips, and a centred button. A
 * click goes to runGuarded, which calls the subclass's sendJorInfo and turns any exception that
 * escapes into an error box. Subclasses therefore supply only that handler.
 */
#include "samples/common/sample_window.h"

#include "gateway/core/gateway_error.h"
#include "twips/twips_scale.h"

#include <QFontDatabase>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Minimum size of the reply box in twips, converted to pixels for this window by TwipsScale in the
// constructor.
constexpr double ReceiveWidthTwips = 8100;
constexpr double ReceiveHeightTwips = 4950;
} // namespace

SampleWindow::SampleWindow(const QString &title, Qt::WindowFlags extraButtons, QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint | extraButtons)
{
    setObjectName(QStringLiteral("MAIN"));
    setWindowTitle(title);
    // Set before the twips are converted below, so the reply box's minimum size follows this
    // 8.25-point bold font.
    QFont formFont = font();
    formFont.setPointSizeF(8.25);
    formFont.setBold(true);
    setFont(formFont);

    QMenu *fileMenu = menuBar()->addMenu(QStringLiteral("File"));
    fileMenu->setObjectName(QStringLiteral("Menu_File"));
    QAction *exitAction = fileMenu->addAction(QStringLiteral("Exit "));
    exitAction->setObjectName(QStringLiteral("MenuL2_File_0"));
    connect(exitAction, &QAction::triggered, this, &QWidget::close);

    m_receive = new QPlainTextEdit;
    m_receive->setObjectName(QStringLiteral("receive"));
    QFont fixedFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixedFont.setPointSize(9);
    m_receive->setFont(fixedFont);
    m_receive->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_receive->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_receive->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Room for a whole block of a short reply, growing with the window's font.
    m_receive->setMinimumSize(TwipsScale::forWidget(*this).toPixels(ReceiveWidthTwips, ReceiveHeightTwips));

    auto *send = new QPushButton(QStringLiteral("Send Jor Info "));
    send->setObjectName(QStringLiteral("Command1"));
    connect(send, &QPushButton::clicked, this, &SampleWindow::runGuarded);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(m_receive);
    layout->addWidget(send, 0, Qt::AlignHCenter);
    setCentralWidget(central);
    // Fixed only after the layout is complete, so the hint covers the menu, the reply box's
    // minimum size and the button.
    setFixedSize(sizeHint());
}

SampleWindow::~SampleWindow() = default;

void SampleWindow::runGuarded()
{
    // GatewayError is caught before std::exception so that its own report text is shown. Anything
    // else still ends in a message rather than leaving the click.
    try {
        sendJorInfo();
    } catch (const GatewayError &error) {
        showError(error.report());
    } catch (const std::exception &error) {
        showError(QString::fromUtf8(error.what()));
    } catch (...) {
        showError(tr("Unknown error"));
    }
}

void SampleWindow::showError(const QString &text)
{
    // Created on the heap with this window as parent and deleted on close, because open() returns
    // at once instead of running the box's own loop.
    auto *box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("ErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
