// The main window as the send controller's view: the fields the controller reads and the controls
// it shows its outcome in.
#include "kelvo/main_window.h"

#include "kelvo/reply_panels.h"
#include "kelvo/request_list/custom_list.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>

QString MainWindow::qdxName() const
{
    return m_ui.QDXName->text();
}

QString MainWindow::zebCommand() const
{
    return m_ui.ZEBCommand->text();
}

QString MainWindow::ci() const
{
    return m_ui.CI->text();
}

QString MainWindow::requestText() const
{
    return m_ui.REQUEST->toPlainText();
}

QString MainWindow::vondrel() const
{
    return m_ui.Vondrel->text();
}

QString MainWindow::server() const
{
    return m_ui.serverclass->text();
}

QString MainWindow::timeoutText() const
{
    return m_ui.Timeoutbox->text();
}

bool MainWindow::waited() const
{
    return m_ui.Waited->isChecked();
}

bool MainWindow::stopOnError() const
{
    return m_ui.chkStopOnError->isChecked();
}

int MainWindow::cannedPosition() const
{
    // Row of the canned list, send_type[0]; QComboBox gives -1 when no row is current.
    return m_ui.send_type[0]->currentIndex();
}

QStringList MainWindow::expectationLines() const
{
    // The request fields show the line of the list chosen from last.
    if (m_lastChosenList != 1 || !m_customList)
        return {};
    // Gives the expect lines of the custom entry whose text the edit field still shows; an entry
    // that was typed over, or one without extra lines, gives an empty list.
    return m_customList->selectedExpectationLines();
}

QString MainWindow::chooseCustomListToLoad()
{
    // QFileDialog returns an empty string on cancel, and the custom list's button handlers take
    // that as nothing to do; the save and capture dialogs below work the same way.
    return QFileDialog::getOpenFileName(this, QStringLiteral("Load Custom Requests"), QString(),
                                        QStringLiteral("Request files (*.txt *.req);;All files (*)"));
}

QString MainWindow::chooseCustomListToSave()
{
    return QFileDialog::getSaveFileName(this, QStringLiteral("Save Custom Requests"), QString(),
                                        QStringLiteral("Request files (*.txt *.req);;All files (*)"));
}

QString MainWindow::chooseCaptureToOpen()
{
    return QFileDialog::getOpenFileName(this, QStringLiteral("Open Capture"), QString(),
                                        QStringLiteral("Captures (*.jsonl *.json);;All files (*)"));
}

void MainWindow::showCustomListProblem(const QString &problem)
{
    QMessageBox::warning(this, QStringLiteral("Custom Requests"), problem);
}

void MainWindow::setCustomListFiles(CustomListFiles *files)
{
    // A null argument hands the dialogs back to the window itself; m_customList must already
    // exist, as buildControllers makes it.
    m_customList->setFiles(files ? files : this);
}

void MainWindow::showReplyText(const QString &text)
{
    m_ui.receive->setPlainText(text);
}

void MainWindow::appendReplyLine(const QString &line)
{
    // Unlike showReplyText, which replaces the text, this keeps what the box shows and puts the
    // state's CrLf before the new line only when the box is not empty.
    ReplyPanels::appendLine(m_ui.receive, m_state.CrLf(), line);
}

void MainWindow::clearOutcome()
{
    // Empties every place an outcome is shown, including the session's request-id field, and puts
    // the status panels back to their normal colours.
    m_ui.pnlRequestID->clear();
    m_ui.pnlReturnCode->clear();
    ReplyPanels::resetStatusPanels(m_ui);
    m_ui.txtRequestID->clear();
}

void MainWindow::showReturnCode(const QString &code)
{
    m_ui.pnlReturnCode->setText(code);
}

void MainWindow::showRequestId(const QString &id)
{
    m_ui.pnlRequestID->setText(id);
    // The id goes both to the outcome panel and to the session's request-id field, the same pair
    // clearOutcome empties.
    m_ui.txtRequestID->setText(id);
}

void MainWindow::showReplyStatus(const QString &status, const QString &subStatus, bool failed)
{
    // With failed set, both status panels turn red with white text; otherwise they keep the button
    // face.
    ReplyPanels::showStatus(m_ui, status, subStatus, failed);
}

void MainWindow::showCounters(const QString &requestsSent, const QString &repliesReceived,
                              const QString &waitedTimeouts)
{
    ReplyPanels::showCounters(m_ui, requestsSent, repliesReceived, waitedTimeouts);
}
