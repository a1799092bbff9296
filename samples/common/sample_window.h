#pragma once

#include <QMainWindow>

#include <exception>

class QPlainTextEdit;

// The window both sample clients share: MAIN with the reply box `receive`, the button `Command1`
// "Send Jor Info " and the File menu with "Exit ". A sample only says what its button does.
class SampleWindow : public QMainWindow
{
    Q_OBJECT
public:
    ~SampleWindow() override;

protected:
    SampleWindow(const QString &title, Qt::WindowFlags extraButtons, QWidget *parent);

    QPlainTextEdit *receive() const { return m_receive; }

    // The button's handler. Runs with library failures caught: no exception may leave a click.
    virtual void sendJorInfo() = 0;
    // Shows a failure without a nested event loop, so replies keep arriving while it is up.
    void showError(const QString &text);

private:
    void runGuarded();

    QPlainTextEdit *m_receive = nullptr;
};
