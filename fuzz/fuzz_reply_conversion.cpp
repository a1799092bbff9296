// The reply invoker's argument conversion: any value of the kinds the library passes, to any
// parameter type a callback method may declare. A conversion either keeps the value or is refused;
// a call either gets every argument as its parameter wants it or does not happen.
#include "gateway/api/reply_invoker.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

// Last: its check macro must not reach the headers above.
#include "fuzz/fuzz_support.h"

namespace {
// Reads the input a piece at a time; zeros once it runs out.
class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    template<typename T>
    T value()
    {
        T result{};
        unsigned char raw[sizeof(T)] = {};
        for (unsigned char &b : raw)
            b = byte();
        std::memcpy(&result, raw, sizeof(T));
        return result;
    }
    QString text()
    {
        const std::size_t length = std::min<std::size_t>(byte(), m_size - std::min(m_at, m_size));
        QString result = QString::fromUtf8(reinterpret_cast<const char *>(m_data + m_at), qsizetype(length));
        m_at += length;
        return result;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

QVariant given(Input &input)
{
    switch (input.byte() % 10) {
    case 0:
        return QVariant::fromValue(input.value<qint16>());
    case 1:
        return QVariant::fromValue(input.value<qint32>());
    case 2:
        return QVariant::fromValue(input.value<qint64>());
    case 3:
        return QVariant::fromValue(input.value<quint64>());
    case 4:
        return QVariant::fromValue(input.value<double>());
    case 5:
        return QVariant::fromValue(bool(input.byte() & 1));
    case 6:
        return QVariant::fromValue(input.text().toUtf8());
    case 7:
        return QVariant();
    default:
        return input.text();
    }
}

const QMetaType Targets[] = {
    QMetaType::fromType<qint16>(),    QMetaType::fromType<quint16>(),     QMetaType::fromType<int>(),
    QMetaType::fromType<uint>(),      QMetaType::fromType<qint64>(),      QMetaType::fromType<quint64>(),
    QMetaType::fromType<long>(),      QMetaType::fromType<signed char>(), QMetaType::fromType<uchar>(),
    QMetaType::fromType<char>(),      QMetaType::fromType<double>(),      QMetaType::fromType<float>(),
    QMetaType::fromType<bool>(),      QMetaType::fromType<QString>(),     QMetaType::fromType<QByteArray>(),
    QMetaType::fromType<QDateTime>(), QMetaType::fromType<QStringList>(),
};

bool isInteger(QMetaType type)
{
    switch (type.id()) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isSigned(QMetaType type)
{
    switch (type.id()) {
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        return true;
    default:
        return false;
    }
}

// The integer a variant of an integer type holds, as text: compares any two without overflow.
QString integerText(const QVariant &value)
{
    return isSigned(value.metaType()) ? QString::number(value.toLongLong()) : QString::number(value.toULongLong());
}
} // namespace

// A callback with one parameter of each kind a reply method may use.
class Receiver final : public QObject
{
    Q_OBJECT
public:
    int calls = 0;
    QVariant seenVariant;
    int seenInt = 0;
    qint16 seenShort = 0;
    QString seenText;
    double seenDouble = 0;

    Q_INVOKABLE qint16 Take(qint16 status, int number, QString text, QVariant any, double real, QString &inOut)
    {
        ++calls;
        seenShort = status;
        seenInt = number;
        seenText = text;
        seenVariant = any;
        seenDouble = real;
        inOut += QStringLiteral("+");
        return 0;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);

    // One conversion, checked against what the value was.
    const QVariant value = given(input);
    const QMetaType target = Targets[input.byte() % std::size(Targets)];
    QVariant converted;
    QString problem;
    const bool ok = ReplyInvoker::convertArgument(value, target, converted, &problem);
    check(ok == problem.isEmpty());
    if (ok) {
        check(converted.metaType() == target);
        if (isInteger(target) && value.isValid()
            && (isInteger(value.metaType()) || value.metaType().id() == QMetaType::Bool))
            check(integerText(converted)
                  == (value.metaType().id() == QMetaType::Bool ? QString::number(int(value.toBool()))
                                                               : integerText(value)));
        if (isInteger(target) && value.metaType().id() == QMetaType::QString) {
            // Only plain decimal text passes, and it means what it says.
            QString digits = value.toString().trimmed();
            const bool negative = digits.startsWith(u'-');
            if (digits.startsWith(u'+') || negative)
                digits = digits.mid(1);
            for (QChar c : digits)
                check(c >= u'0' && c <= u'9');
            while (digits.size() > 1 && digits.startsWith(u'0'))
                digits = digits.mid(1);
            if (negative && digits != u"0")
                digits.prepend(u'-');
            check(integerText(converted) == digits);
        }
        if (isInteger(target) && value.metaType().id() == QMetaType::Double)
            check(double(converted.toLongLong()) == value.toDouble()
                  || double(converted.toULongLong()) == value.toDouble());
    } else {
        check(!problem.isEmpty());
    }

    // A whole call: delivered with every value intact, or not called at all.
    Receiver receiver;
    QVariantList args;
    for (int i = 0; i < 6; ++i)
        args.append(given(input));
    const QVariantList before = args;
    const auto outcome = ReplyInvoker::invoke(&receiver, "Take", args);
    if (outcome == ReplyInvoker::Outcome::Delivered) {
        check(receiver.calls == 1);
        // A QVariant parameter gets the variant itself (compared as text: a NaN is not equal to itself).
        check(receiver.seenVariant.metaType() == before.at(3).metaType());
        check(receiver.seenVariant.toString() == before.at(3).toString());
    } else {
        check(outcome == ReplyInvoker::Outcome::Unconvertible);
        check(receiver.calls == 0);
    }
    return 0;
}

#include "fuzz_reply_conversion.moc"
