/*
 * Writes one CSV row per request record, in the column order of header() and with CRLF line ends.
 * RowWriter builds each row's fixed fields on the stack, and the row is gathered in m_buffer. The
 * buffer is written to the file once it reaches 64 KiB. open must come first; add does nothing on
 * a closed file, and close writes what is left and reports any write that fell short.
 */
#include "reports/request_record.h"

#include <charconv>

namespace {
// A row is written per request, so its fields are formatted from whole numbers into a buffer on the
// stack and the row appended at once (a QByteArray append per character costs a call each).
class RowWriter final
{
public:
    void number(qint64 value)
    {
        const auto result = std::to_chars(m_at, m_end, value);
        m_at = result.ptr;
    }

    // Milliseconds with three decimals; nothing for a time that is not there.
    void milliseconds(qint64 ns)
    {
        // A negative time leaves its field empty. Truncates to microseconds: 1234567890 ns gives
        // "1234.567", 5000 ns gives "0.005", always with three fraction digits.
        if (ns < 0)
            return;
        const qint64 us = ns / 1000;
        number(us / 1000);
        const int fraction = int(us % 1000);
        *m_at++ = '.';
        *m_at++ = char('0' + fraction / 100);
        *m_at++ = char('0' + fraction / 10 % 10);
        *m_at++ = char('0' + fraction % 10);
    }

    void text(const char *word)
    {
        while (*word)
            *m_at++ = *word++;
    }

    void comma() { *m_at++ = ','; }
    void appendTo(QByteArray &out) const { out.append(m_row, m_at - m_row); }

private:
    // Six numbers of at most 24 digits with their decimals, a word of each kind and the commas.
    char m_row[256];
    char *m_at = m_row;
    char *const m_end = m_row + sizeof m_row;
};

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

// Quotes only when needed: a field holding a comma, quote, CR or LF is wrapped in quotes with each
// inner quote doubled, so say "hi" becomes "say ""hi""".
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
    // The header goes into the buffer, so a failed write of it is reported at close like any row.
    // 128 KiB leaves room above the 64 KiB flush mark.
    m_buffer = QByteArray(header()) + "\r\n";
    m_buffer.reserve(1 << 17);
    return true;
}

void SamplesCsv::add(const RequestRecord &record)
{
    if (!m_file.isOpen())
        return;
    RowWriter row;
    row.milliseconds(record.scheduledNs);
    row.comma();
    row.milliseconds(record.sentNs);
    row.comma();
    row.number(record.line);
    row.comma();
    row.text(outcomeName(record.outcome));
    row.comma();
    // Status and substatus are written only for a reply; otherwise both fields stay empty, from
    // this comma and the one after.
    if (record.outcome == RequestRecord::Outcome::Replied) {
        row.number(record.status);
        row.comma();
        row.number(record.subStatus);
    } else {
        row.comma();
    }
    row.comma();
    row.milliseconds(record.responseNs);
    row.comma();
    row.milliseconds(record.serviceNs);
    row.comma();
    if (record.expectationChecked)
        row.text(record.expectationFailed ? "failed" : "passed");
    row.comma();
    row.appendTo(m_buffer);
    // The message is the last column, its comma already written; an empty message leaves the field
    // empty.
    if (!record.expectationMessage.isEmpty())
        m_buffer += quoted(record.expectationMessage).toUtf8();
    m_buffer += "\r\n";
    ++m_rows;
    if (m_buffer.size() >= (1 << 16))
        flushBuffer();
}

void SamplesCsv::flushBuffer()
{
    // A short write sets m_failed for close to report. The buffer is emptied either way, so rows
    // of a failed write are not tried again.
    if (!m_buffer.isEmpty() && m_file.write(m_buffer) != m_buffer.size())
        m_failed = true;
    m_buffer.resize(0); // keeps its room for the next rows
}

bool SamplesCsv::close(QString &error)
{
    // Closing a file that was never opened, or is already closed, succeeds.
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
