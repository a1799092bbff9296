#pragma once

#include <QByteArray>
#include <QStringView>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

// JSON written by hand, straight into the batch: a record is made for every request, and a generic
// document, or an append a piece, costs several times more than the record itself. The room for the
// worst case is made first and what is left of it cut off at the end.
class RecordWriter final
{
public:
    // At most six bytes a UTF-16 unit ("\u001f"; UTF-8 takes at most three), and the quotes.
    static qsizetype roomFor(QStringView text) { return 6 * text.size() + 2; }
    // Room for field names, numbers, times and punctuation of one record, besides its texts.
    static constexpr qsizetype FixedRoom = 1024;

    RecordWriter(QByteArray &out, qsizetype room)
        : m_out(out)
    {
        const qsizetype before = out.size();
        out.resize(before + room);
        m_at = out.data() + before;
        m_end = out.data() + out.size();
    }
    ~RecordWriter() { m_out.truncate(m_at - m_out.constData()); }
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    void put(char c) { *m_at++ = c; }
    void raw(std::string_view text)
    {
        std::memcpy(m_at, text.data(), text.size());
        m_at += text.size();
    }
    void key(std::string_view name)
    {
        put('"');
        raw(name);
        raw("\":");
    }
    void string(QStringView text);
    void field(std::string_view name, QStringView text)
    {
        key(name);
        string(text);
        put(',');
    }
    void field(std::string_view name, qint64 value)
    {
        key(name);
        m_at = std::to_chars(m_at, m_end, value).ptr;
        put(',');
    }
    // The shortest digits that read back as the same number, never an exponent (as QByteArray::number
    // with 'f' and QLocale::FloatingPointShortest writes it).
    void decimal(std::string_view name, double value)
    {
        key(name);
        if (value == 0 || !std::isfinite(value)) // no "-0"; a time is always finite
            put('0');
        else if (const auto written = std::to_chars(m_at, m_at + 400, value, std::chars_format::fixed);
                 written.ec == std::errc())
            m_at = written.ptr;
        else
            put('0');
        put(',');
    }
    void boolean(std::string_view name, bool value)
    {
        key(name);
        raw(value ? "true," : "false,");
    }
    // A text as recorded, flagged under `name`Cut when it was cut at the limit.
    void text(std::string_view name, QStringView text, bool cut)
    {
        field(name, text);
        if (cut) {
            put('"');
            raw(name);
            raw("Cut\":true,");
        }
    }
    // "2026-12-15T00:11:43.123Z", as QDateTime writes it with Qt::ISODateWithMs in UTC.
    void time(std::string_view name, qint64 epochMs);
    // Ends an object whose last member left a comma.
    void close()
    {
        if (m_at[-1] == ',')
            --m_at;
        put('}');
    }

private:
    QByteArray &m_out;
    char *m_at = nullptr;
    char *m_end = nullptr;
};
