/*
 * Runs the qdx program under test as a child process with the given arguments and standard input,
 * then collects its exit code and both output streams. json() parses the standard output, and
 * writeFile() puts request files into the test's temporary folder.
 */
#include "tests/support/qdx_process_test.h"
#include "tests/support/test_files.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

QdxProcessTest::QdxProcessTest(const QString &program)
    : m_program(program)
{
}

void QdxProcessTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFile::exists(m_program), qPrintable(m_program));
}

QdxProcessTest::Result QdxProcessTest::qdx(const QStringList &arguments, const QByteArray &input) const
{
    QProcess process;
    process.setProgram(m_program);
    process.setArguments(arguments);
    process.start();
    // {} carries code -1.
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Closing standard input lets a qdx that reads to the end of input go on.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        // After a minute the process is killed, and the result is code -1.
        process.kill();
        process.waitForFinished();
        return {};
    }
    Result result;
    // A crash gives -1, so it cannot pass for an exit code.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QJsonObject QdxProcessTest::json(const Result &result)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

QString QdxProcessTest::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = m_dir.filePath(name);
    return TestFiles::write(path, content) ? path : QString();
}
