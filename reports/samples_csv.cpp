#include "reports/request_record.h"

#include <charconv>

namespace {
// A row is written per request, so its fields are formatted from whole numbers into the buffer,
// without a temporary string each.
void appendNumber(QByteArray &out, qint64 value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr - digits);
}

// Milliseconds with three decimals.
void appendMs(QByteArray &out, qint64 ns)
{
    if (ns < 0)
        return;
    const qint64 us = ns / 1000;
    appendNumber(out, us / 1000);
    const int fraction = int(us % 1000);
    const char digits[] = {'.', char('0' + fraction / 100), char('0' + fraction / 10 % 10), char('0' + fraction % 10)};
    out.append(digits, 4);
}

const char *outcomeName(RequestRecord::Outcome outcome)
{
    switch (outcome) {
    case RequestRecord::Outcome::Replied:
        return "replied";
    case RequestRecord::Outcome::TimedOut:
        return "timed-out";
    case RequestRecord::Outcome::Failed:
        return "failed";
    case RequestRecord::Outcome::Cancelled:
        return "cancelled";
    case RequestRecord::Outcome::Dropped:
        return "dropped";
    }
    return "";
}
} // namespace

QString RequestRecord::outcomeText(Outcome outcome)
{
    return QString::fromLatin1(outcomeName(outcome));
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
    m_buffer = QByteArray(header()) + "\r\n";
    m_buffer.reserve(1 << 17);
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
    appendNumber(m_buffer, record.line);
    m_buffer += ',';
    m_buffer += outcomeName(record.outcome);
    m_buffer += ',';
    if (record.outcome == RequestRecord::Outcome::Replied) {
        appendNumber(m_buffer, record.status);
        m_buffer += ',';
        appendNumber(m_buffer, record.subStatus);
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
    if (!record.expectationMessage.isEmpty())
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
    m_buffer.resize(0); // keeps its room for the next rows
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
