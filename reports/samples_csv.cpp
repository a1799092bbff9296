#include "reports/request_record.h"

namespace {
// Milliseconds with three decimals, from whole numbers: a row is written per request, so this
// stays off the floating-point formatter.
void appendMs(QByteArray &out, qint64 ns)
{
    if (ns < 0)
        return;
    const qint64 us = ns / 1000;
    out += QByteArray::number(us / 1000);
    const int fraction = int(us % 1000);
    const char digits[] = {'.', char('0' + fraction / 100), char('0' + fraction / 10 % 10), char('0' + fraction % 10)};
    out.append(digits, 4);
}
} // namespace

QString RequestRecord::outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Replied: return QStringLiteral("replied");
    case Outcome::TimedOut: return QStringLiteral("timed-out");
    case Outcome::Failed: return QStringLiteral("failed");
    case Outcome::Cancelled: return QStringLiteral("cancelled");
    case Outcome::Dropped: return QStringLiteral("dropped");
    }
    return {};
}

const char *SamplesCsv::header()
{
    return "scheduled_ms,sent_ms,line,outcome,status,substatus,response_ms,service_ms,expectation,expectation_message";
}

QString SamplesCsv::quoted(const QString &field)
{
    if (!field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('"')) && !field.contains(QLatin1Char('\n'))
        && !field.contains(QLatin1Char('\r')))
        return field;
    QString text = field;
    text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return u'"' + text + u'"';
}

bool SamplesCsv::open(const QString &path, QString &error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, m_file.errorString());
        return false;
    }
    m_buffer.reserve(1 << 16);
    m_buffer = QByteArray(header()) + "\r\n";
    return true;
}

void SamplesCsv::add(const RequestRecord &record)
{
    if (!m_file.isOpen())
        return;
    appendMs(m_buffer, record.scheduledNs);
    m_buffer += ',';
    appendMs(m_buffer, record.sentNs);
    m_buffer += ',';
    m_buffer += QByteArray::number(record.line);
    m_buffer += ',';
    m_buffer += RequestRecord::outcomeText(record.outcome).toLatin1();
    m_buffer += ',';
    if (record.outcome == RequestRecord::Outcome::Replied) {
        m_buffer += QByteArray::number(record.status);
        m_buffer += ',';
        m_buffer += QByteArray::number(record.subStatus);
    } else {
        m_buffer += ',';
    }
    m_buffer += ',';
    appendMs(m_buffer, record.responseNs);
    m_buffer += ',';
    appendMs(m_buffer, record.serviceNs);
    m_buffer += ',';
    if (record.expectationChecked)
        m_buffer += record.expectationFailed ? "failed" : "passed";
    m_buffer += ',';
    m_buffer += quoted(record.expectationMessage).toUtf8();
    m_buffer += "\r\n";
    ++m_rows;
    if (m_buffer.size() >= (1 << 16))
        flushBuffer();
}

void SamplesCsv::flushBuffer()
{
    if (!m_buffer.isEmpty() && m_file.write(m_buffer) != m_buffer.size())
        m_failed = true;
    m_buffer.clear();
}

bool SamplesCsv::close(QString &error)
{
    if (!m_file.isOpen())
        return true;
    flushBuffer();
    m_file.close();
    if (m_failed || m_file.error() != QFileDevice::NoError) {
        error = QStringLiteral("writing %1 failed: %2").arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    return true;
}
