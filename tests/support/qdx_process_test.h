#pragma once

// The base of the tests that run the built qdx program as a process: the run of one command line,
// its JSON output, and a folder for the request files a test writes.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QdxProcessTest : public QObject
{
    Q_OBJECT
public:
    struct Result
    {
        int code = -1; // -1: did not start, crashed or did not end in time
        QString out;
        QString err;
    };

    explicit QdxProcessTest(const QString &program);

protected:
    // Runs qdx with these arguments and `input` on its standard input; bounded to a minute.
    Result qdx(const QStringList &arguments, const QByteArray &input = {}) const;
    // The standard output as a JSON object; empty when it is none.
    static QJsonObject json(const Result &result);
    // Writes a file into the test's folder; its path, or empty on failure.
    QString writeFile(const QString &name, const QByteArray &content);

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase();

private:
    QString m_program;
};
