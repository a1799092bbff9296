#include "qdxd/record_writer.h"

#include <QDateTime>
#include <QString>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>

namespace {
QString isoTime(qint64 epochMs)
{
    return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

void RecordWriter::string(QStringView text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    char *to = m_at;
    *to++ = '"';
    const char16_t *at = text.utf16();
    const char16_t *end = at + text.size();
    while (at != end) {
#if defined(__SSE2__)
        // Eight units at a time while they are plain ASCII (most of every record): narrowed and
        // stored as they are. The room made is six bytes a unit, so eight bytes always fit.
        while (end - at >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            // Signed: a unit of 0x8000 or more is below 0x20 here, so it is caught as special too.
            const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                                                              _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7f))),
                                                 _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                                              _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'))));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_packus_epi16(units, units));
            const int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                // The plain units before the first special one are kept; that one is written below.
                const int plain = std::countr_zero(unsigned(mask)) / 2;
                at += plain;
                to += plain;
                break;
            }
            at += 8;
            to += 8;
        }
        if (at == end)
            break;
#endif
        const char16_t c = *at++;
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *to++ = char(c);
                continue;
            }
            *to++ = '\\';
            switch (c) {
            case u'"':
                *to++ = '"';
                break;
            case u'\\':
                *to++ = '\\';
                break;
            case u'\n':
                *to++ = 'n';
                break;
            case u'\r':
                *to++ = 'r';
                break;
            case u'\t':
                *to++ = 't';
                break;
            default:
                *to++ = 'u';
                *to++ = '0';
                *to++ = '0';
                *to++ = Hex[c >> 4];
                *to++ = Hex[c & 15];
            }
        } else if (c < 0x800) {
            *to++ = char(0xc0 | (c >> 6));
            *to++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && at != end && QChar::isLowSurrogate(*at)) {
            const char32_t point = QChar::surrogateToUcs4(c, *at++);
            *to++ = char(0xf0 | (point >> 18));
            *to++ = char(0x80 | ((point >> 12) & 0x3f));
            *to++ = char(0x80 | ((point >> 6) & 0x3f));
            *to++ = char(0x80 | (point & 0x3f));
        } else if (QChar::isSurrogate(c)) {
            // A surrogate without its other half, as QString::toUtf8 writes it.
            *to++ = '?';
        } else {
            *to++ = char(0xe0 | (c >> 12));
            *to++ = char(0x80 | ((c >> 6) & 0x3f));
            *to++ = char(0x80 | (c & 0x3f));
        }
    }
    *to++ = '"';
    m_at = to;
}

void RecordWriter::time(std::string_view name, qint64 epochMs)
{
    constexpr qint64 DayMs = 86400000;
    constexpr qint64 Year10000Ms = 253402300800000; // dates of four-digit years only
    key(name);
    if (epochMs < 0 || epochMs >= Year10000Ms) {
        string(isoTime(epochMs).left(40));
        put(',');
        return;
    }
    // Days since 1970 to a civil date (proleptic Gregorian), as in H. Hinnant's civil_from_days.
    const qint64 days = epochMs / DayMs + 719468;
    const qint64 msOfDay = epochMs % DayMs;
    const qint64 era = days / 146097;
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const int year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    const auto two = [](char *to, int value) {
        to[0] = char('0' + value / 10);
        to[1] = char('0' + value % 10);
    };
    char text[] = "\"0000-00-00T00:00:00.000Z\",";
    text[1] = char('0' + year / 1000);
    text[2] = char('0' + year / 100 % 10);
    two(text + 3, year % 100);
    two(text + 6, month);
    two(text + 9, day);
    two(text + 12, int(msOfDay / 3600000));
    two(text + 15, int(msOfDay / 60000 % 60));
    two(text + 18, int(msOfDay / 1000 % 60));
    const int ms = int(msOfDay % 1000);
    text[21] = char('0' + ms / 100);
    two(text + 22, ms % 100);
    raw(std::string_view(text, sizeof text - 1));
}
