/*
 * Runs qdx serve as a child process and waits until it reports that it is serving, killing it when
 * the object goes out of scope so no server outlives its test.
 */
#pragma once

// qdx serve as a process of the test's own, stopped however the test ends.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class ServeProcess final
{
public:
    ~ServeProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            // Waits at most three seconds for the kill to take effect before the QProcess is
            // destroyed.
            m_process.waitForFinished(3000);
        }
    }
    // Starts `qdx serve ARGUMENTS` (with `environment` when given) and waits until it serves.
    bool start(const QStringList &arguments, QString *error,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(QDX_BINARY), QStringList{QStringLiteral("serve")} + arguments);
        if (!m_process.waitForStarted(5000)) {
            *error = m_process.errorString();
            return false;
        }
        // Polls stderr in 50 ms steps for up to ten seconds, keeping everything read so a failure
        // can report the server's whole output; it stops early if the process exits.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(50);
            m_log += m_process.readAllStandardError();
            if (m_log.contains("serving class"))
                return true;
        }
        m_log += m_process.readAllStandardError();
        *error = QString::fromLocal8Bit(m_log);
        return false;
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_log;
};
