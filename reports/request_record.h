#pragma once

#include <QFile>
#include <QString>

// What happened to one request of a run, for the --samples file: one row each.
struct RequestRecord
{
    enum class Outcome { Replied, TimedOut, Failed, Cancelled, Dropped };

    qint64 scheduledNs = 0; // since the run's start
    qint64 sentNs = -1;     // -1: never sent (dropped)
    int line = 0;           // in the file
    Outcome outcome = Outcome::Replied;
    qint16 status = 0;
    qint16 subStatus = 0;
    qint64 responseNs = -1; // from the scheduled time; -1 without a reply
    qint64 serviceNs = -1;  // from when it left; -1 without a reply
    bool expectationChecked = false;
    bool expectationFailed = false;
    QString expectationMessage;

    static QString outcomeText(Outcome outcome);
};

// Writes request records as CSV (RFC 4180: a field with a comma, quote or line break is quoted,
// quotes doubled), header first:
// scheduled_ms,sent_ms,line,outcome,status,substatus,response_ms,service_ms,expectation,expectation_message
class SamplesCsv final
{
public:
    // Opens (and truncates) the file and writes the header; false with `error` when it cannot.
    bool open(const QString &path, QString &error);
    void add(const RequestRecord &record);
    // Flushes and closes; false with `error` when a write failed.
    bool close(QString &error);
    qint64 rows() const { return m_rows; }

    static QString quoted(const QString &field);
    static const char *header();

private:
    void flushBuffer();

    QFile m_file;
    QByteArray m_buffer;
    qint64 m_rows = 0;
    bool m_failed = false;
};
