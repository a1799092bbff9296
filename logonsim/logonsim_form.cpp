#include "logonsim/logonsim_form.h"

#include "gateway/core/gateway_error.h"
#include "twips/twips_scale.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace {
constexpr double BoxWidthTwips = 3300;
} // namespace

LogonsimForm::LogonsimForm(LogonCaller::Binder binder, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint)
    , m_logon(std::move(binder))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Common Security Test"));

    // Arial where it is installed; otherwise the font system picks its nearest match.
    QFont boxFont(QStringLiteral("Arial"));
    boxFont.setPointSizeF(9.75);
    boxFont.setBold(true);

    // The boxes are wide enough for a long server name in the form's font.
    const int boxWidth = TwipsScale::forWidget(*this).toPixelsX(BoxWidthTwips);
    auto *layout = new QGridLayout(this);
    const std::array<QString, 3> captions{QStringLiteral("Server DNS Name"), QStringLiteral("User ID"),
                                          QStringLiteral("Password")};
    const std::array<QString, 3> boxNames{QStringLiteral("ServerName"), QStringLiteral("UserID"),
                                          QStringLiteral("Password")};
    std::array<QLineEdit *, 3> boxes{};
    for (int i = 0; i < 3; ++i) {
        m_labels[i] = new QLabel(captions[i]);
        m_labels[i]->setObjectName(QStringLiteral("Label1_%1").arg(i));
        boxes[i] = new QLineEdit;
        boxes[i]->setObjectName(boxNames[i]);
        boxes[i]->setFont(boxFont);
        boxes[i]->setMinimumWidth(boxWidth);
        m_labels[i]->setBuddy(boxes[i]);
        layout->addWidget(m_labels[i], i, 0);
        layout->addWidget(boxes[i], i, 1);
    }
    m_serverName = boxes[0];
    m_userId = boxes[1];
    m_password = boxes[2];
    // A secret is not shown in clear.
    m_password->setEchoMode(QLineEdit::Password);

    auto *logon = new QPushButton(QStringLiteral("Simulate CALogon"));
    logon->setObjectName(QStringLiteral("Command1"));
    connect(logon, &QPushButton::clicked, this, &LogonsimForm::simulateLogon);
    layout->addWidget(logon, 3, 0, 1, 2, Qt::AlignHCenter);
}

void LogonsimForm::simulateLogon()
{
    // A missing library or routine is shown and the program goes on; a later press tries again.
    // The result is not examined and nothing is shown: the routine's own work is what is tested.
    if (const std::optional<GatewayError> error =
            caughtError([this]() { m_logon.call(m_serverName->text(), m_userId->text(), m_password->text()); }))
        showError(error->description());
}

void LogonsimForm::showError(const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("ErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
