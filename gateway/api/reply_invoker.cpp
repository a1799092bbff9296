/*
 * Calls a reply method on a QObject by name through the meta-object system. lookup finds the
 * method once per class, name and argument count and caches its index and parameter meta-types.
 * invoke builds the void* argument array Qt expects. Arguments already of the parameter's type are
 * passed in place; the others go through convertArgument into temporaries that are copied back
 * after the call. convertArgument refuses any integer conversion that would change the value,
 * using a sign-and-magnitude Whole and the parameter type's Range. The cache is shared by all
 * threads under cacheMutex.
 */
#include "gateway/api/reply_invoker.h"

#include <QHash>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QVarLengthArray>

#include <cmath>
#include <exception>
#include <limits>
#include <optional>

namespace ReplyInvoker {
namespace {
// Key of the lookup cache. The meta-object pointer stands for the exact class, so a subclass gets
// entries of its own; the arity separates overloads that differ in argument count.
struct MethodKey
{
    const QMetaObject *metaObject;
    QByteArray name;
    qsizetype arity;
    friend bool operator==(const MethodKey &a, const MethodKey &b) = default;
};

// Combines the same three fields that operator== compares, so equal keys hash alike, as QHash
// requires.
size_t qHash(const MethodKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.metaObject, key.name, key.arity);
}

// Replies arrive on the threads that own their callback objects, so lookups may run concurrently.
QMutex cacheMutex;

// A method found by name, with the types its arguments must have.
struct Resolved
{
    // The absolute method index from QMetaMethod::methodIndex, inherited methods included, which
    // is what QMetaObject::metacall takes.
    int index = -1;
    // One meta-type per parameter, in order. invoke reads at(i) for each argument, so its size
    // equals the arity in the key.
    QList<QMetaType> parameterTypes;
};

// The meta-type of a parameter. moc records a non-const reference such as `QString&` by name only;
// the method then takes a pointer to a value of the referred type. Invalid when neither is known.
QMetaType parameterType(const QMetaMethod &method, int i)
{
    const QMetaType type = method.parameterMetaType(i);
    if (type.isValid())
        return type;
    const QByteArray name = method.parameterTypeName(i);
    // "QString&" is chopped to "QString" and looked up by name. An rvalue reference, or a type
    // name that is not registered, gives an invalid type.
    if (name.endsWith('&') && !name.endsWith("&&"))
        return QMetaType::fromName(name.chopped(1));
    return {};
}

// A single parameter without a known type makes the whole method unusable. The default Resolved
// keeps index -1, which lookup caches and invoke reports as NoSuchMethod.
Resolved resolve(const QMetaMethod &method)
{
    Resolved resolved;
    for (int i = 0; i < method.parameterCount(); ++i) {
        const QMetaType type = parameterType(method, i);
        if (!type.isValid())
            return {};
        resolved.parameterTypes.append(type);
    }
    resolved.index = method.methodIndex();
    return resolved;
}

// Looked up once per class, name and argument count; index -1 when the class has no such method, or
// one with a parameter type the meta-object system cannot hold.
Resolved lookup(const QMetaObject *metaObject, const QByteArray &name, qsizetype arity)
{
    // Misses are cached as well as hits, and nothing is ever removed, so each class is scanned at
    // most once per name and arity.
    static QHash<MethodKey, Resolved> cache;
    const MethodKey key{metaObject, name, arity};
    {
        const QMutexLocker lock(&cacheMutex);
        const auto found = cache.constFind(key);
        if (found != cache.cend())
            return *found;
    }
    Resolved resolved;
    // Scans from the highest index down, so a method of the most derived class is found before an
    // inherited one with the same name and arity; the first match wins.
    for (int i = metaObject->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod method = metaObject->method(i);
        if (method.methodType() == QMetaMethod::Signal || method.methodType() == QMetaMethod::Constructor)
            continue;
        if (method.name() == name && method.parameterCount() == arity) {
            resolved = resolve(method);
            break;
        }
    }
    // The lock is dropped during the scan. Two threads may therefore scan the same key, and the
    // later insert replaces the entry with an equal value.
    const QMutexLocker lock(&cacheMutex);
    cache.insert(key, resolved);
    return resolved;
}

// Lets every function here accept a null `problem`.
void tell(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
}

// A whole number as sign and magnitude, so every 64-bit signed and unsigned value fits.
struct Whole
{
    bool negative = false;
    // Zero is always kept non-negative; a negative magnitude of 2^63 stands for the smallest
    // qint64.
    quint64 magnitude = 0;
};

struct Range
{
    // Zero for unsigned types, so only a non-negative Whole fits them.
    quint64 negativeMagnitude; // the most negative value, as a magnitude
    quint64 positive;
};

std::optional<Range> integerRange(int typeId)
{
    // Takes |min| in unsigned arithmetic. For short, -32768 becomes 2^64-32768, and 0 minus that
    // wraps to 32768; for qlonglong it gives 2^63 without signed overflow.
    auto signedRange = [](auto min, auto max) { return Range{quint64(0) - quint64(qint64(min)), quint64(max)}; };
    switch (typeId) {
    // numeric_limits follows the platform's signedness of char, so an unsigned char gets 0..255
    // with a negative magnitude of 0.
    case QMetaType::Char:
        return signedRange(std::numeric_limits<char>::min(), std::numeric_limits<char>::max());
    case QMetaType::SChar:
        return signedRange(std::numeric_limits<signed char>::min(), std::numeric_limits<signed char>::max());
    case QMetaType::Short:
        return signedRange(std::numeric_limits<short>::min(), std::numeric_limits<short>::max());
    case QMetaType::Int:
        return signedRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    case QMetaType::Long:
        return signedRange(std::numeric_limits<long>::min(), std::numeric_limits<long>::max());
    case QMetaType::LongLong:
        return signedRange(std::numeric_limits<qlonglong>::min(), std::numeric_limits<qlonglong>::max());
    case QMetaType::UChar:
        return Range{0, std::numeric_limits<unsigned char>::max()};
    case QMetaType::UShort:
        return Range{0, std::numeric_limits<unsigned short>::max()};
    case QMetaType::UInt:
        return Range{0, std::numeric_limits<unsigned int>::max()};
    case QMetaType::ULong:
        return Range{0, std::numeric_limits<unsigned long>::max()};
    case QMetaType::ULongLong:
        return Range{0, std::numeric_limits<qulonglong>::max()};
    default:
        // No integer type. convertArgument uses this to pick its integer path, and wholeOf uses it
        // to spot unsigned types.
        return std::nullopt;
    }
}

bool isSignedInteger(int typeId)
{
    return typeId == QMetaType::Char || typeId == QMetaType::SChar || typeId == QMetaType::Short
           || typeId == QMetaType::Int || typeId == QMetaType::Long || typeId == QMetaType::LongLong;
}

// Decimal digits with an optional sign, blanks around allowed; nothing else (no "1e3", no "0x10").
std::optional<Whole> parseWhole(QStringView text)
{
    // Example: " -42 " gives negative 42. "+" alone becomes empty after the sign and is refused,
    // and "--1" fails the digit check.
    text = text.trimmed();
    Whole whole;
    if (text.startsWith(u'-') || text.startsWith(u'+')) {
        whole.negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const quint64 digit = c.unicode() - u'0';
        // Refuses when magnitude*10+digit would exceed 2^64-1. At magnitude 1844674407370955161
        // the digit 5 passes, giving 18446744073709551615, while 6 is refused.
        if (whole.magnitude > (std::numeric_limits<quint64>::max() - digit) / 10)
            return std::nullopt;
        whole.magnitude = whole.magnitude * 10 + digit;
    }
    // "-0" becomes plain zero, so zero has one form.
    if (whole.magnitude == 0)
        whole.negative = false;
    return whole;
}

std::optional<Whole> wholeOf(const QVariant &given)
{
    const int id = given.metaType().id();
    // True counts as 1 and false as 0.
    if (id == QMetaType::Bool)
        return Whole{false, given.toBool() ? 1u : 0u};
    if (isSignedInteger(id)) {
        const qint64 value = given.toLongLong();
        // Negating in unsigned arithmetic keeps the smallest qint64 exact: -2^63 gives magnitude
        // 2^63.
        return Whole{value < 0, value < 0 ? quint64(0) - quint64(value) : quint64(value)};
    }
    // Only unsigned integer types remain here, so toULongLong reads them whole.
    if (integerRange(id))
        return Whole{false, given.toULongLong()};
    if (id == QMetaType::Double || id == QMetaType::Float) {
        const double value = given.toDouble();
        // 2^64 and -2^63 bound every integer parameter; anything beyond, or a fraction, is no whole.
        if (!std::isfinite(value) || value != std::floor(value) || value >= 18446744073709551616.0
            || value < -9223372036854775808.0)
            return std::nullopt;
        // The value is whole and lies in [-2^63, 2^64), so its magnitude converts exactly; -3.0
        // gives negative 3.
        if (value < 0)
            return Whole{true, value == -9223372036854775808.0 ? quint64(1) << 63 : quint64(-value)};
        return Whole{false, quint64(value)};
    }
    // Text goes through parseWhole, so "1.0" and "1e3" are refused rather than converted.
    if (id == QMetaType::QString)
        return parseWhole(given.toString());
    if (id == QMetaType::QByteArray)
        return parseWhole(QString::fromLatin1(given.toByteArray()));
    return std::nullopt;
}

bool fits(const Whole &whole, const Range &range)
{
    // Example for signed char: -128 fits, -129 does not (129 > 128), and 127 fits.
    return whole.negative ? whole.magnitude <= range.negativeMagnitude : whole.magnitude <= range.positive;
}

// The value for a message: quoted and shortened, or its type when it shows as no text.
QString describe(const QVariant &given)
{
    const QString text = given.toString();
    // A valid value without text, such as a QVariantList or an empty QString, is shown as "a "
    // plus its type name; an invalid variant shows as "".
    if (text.isEmpty() && given.isValid())
        return QStringLiteral("a %1").arg(QString::fromLatin1(given.typeName()));
    // A 50-character text shows its first 40 characters in quotes, followed by "...".
    return u'"' + text.left(40) + (text.size() > 40 ? QStringLiteral("...") : QString()) + u'"';
}
} // namespace

bool convertArgument(const QVariant &given, QMetaType type, QVariant &converted, QString *problem)
{
    // Cleared first, so a success leaves `problem` empty.
    tell(problem, {});
    if (!type.isValid() || type.id() == QMetaType::QVariant) {
        tell(problem, QStringLiteral("no parameter type to convert to"));
        return false;
    }
    // An empty argument becomes the type's default value, such as 0 for an int or an empty
    // QString.
    if (!given.isValid()) {
        converted = QVariant(type);
        return true;
    }
    if (given.metaType() == type) {
        converted = given;
        return true;
    }
    auto refuse = [&] {
        tell(problem, QStringLiteral("%1 cannot be passed as %2 without changing it")
                          .arg(describe(given), QString::fromLatin1(type.name())));
        return false;
    };
    // Every integer target checks the source's whole value against its range before converting.
    // For example, "300" for UChar is refused, while "255" passes.
    if (const auto range = integerRange(type.id())) {
        const auto whole = wholeOf(given);
        if (!whole || !fits(*whole, *range))
            return refuse();
        // In range, so the conversion from a 64-bit value is exact.
        converted = QVariant(type);
        bool done = false;
        if (whole->negative) {
            // A magnitude of 2^63 is mapped to the qint64 minimum directly, since 2^63 itself does
            // not fit qint64 and cannot be negated.
            const qint64 value =
                whole->magnitude == quint64(1) << 63 ? std::numeric_limits<qint64>::min() : -qint64(whole->magnitude);
            done = QMetaType::convert(QMetaType::fromType<qint64>(), &value, type, converted.data());
        } else {
            const quint64 value = whole->magnitude;
            done = QMetaType::convert(QMetaType::fromType<quint64>(), &value, type, converted.data());
        }
        return done ? true : refuse();
    }
    if (type.id() == QMetaType::Double || type.id() == QMetaType::Float) {
        bool ok = false;
        double value = 0;
        const int id = given.metaType().id();
        if (id == QMetaType::QString || id == QMetaType::QByteArray)
            value = given.toString().trimmed().toDouble(&ok);
        else
            value = given.toDouble(&ok);
        // For a float parameter, a finite value beyond the float maximum, such as 1e39, is
        // refused; non-finite values are not range-checked.
        if (!ok
            || (type.id() == QMetaType::Float && std::isfinite(value)
                && std::fabs(value) > double(std::numeric_limits<float>::max())))
            return refuse();
        converted = QVariant(type);
        return QMetaType::convert(QMetaType::fromType<double>(), &value, type, converted.data()) ? true : refuse();
    }
    // Any other parameter type relies on QVariant::convert, and a false return is a refusal.
    converted = given;
    if (!converted.convert(type))
        return refuse();
    return true;
}

Outcome invoke(QObject *target, const QByteArray &method, QVariantList &args, qint16 *result, QString *problem)
{
    tell(problem, {});
    // A null target is reported as NoSuchMethod, with the method's name in the message.
    if (!target) {
        tell(problem, QStringLiteral("no callback object for %1").arg(QString::fromLatin1(method)));
        return Outcome::NoSuchMethod;
    }
    const QMetaObject *metaObject = target->metaObject();
    // The method must have exactly as many parameters as there are arguments.
    const Resolved resolved = lookup(metaObject, method, args.size());
    if (resolved.index < 0) {
        tell(problem, QStringLiteral("%1 has no invocable method %2 taking %3 arguments")
                          .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method))
                          .arg(args.size()));
        return Outcome::NoSuchMethod;
    }
    const QMetaMethod metaMethod = metaObject->method(resolved.index);

    // Arguments of the parameter's own type are passed in place, so a by-reference parameter writes
    // straight into `args`; the others are converted into a temporary and copied back afterwards.
    // QVariant::data() gives a pointer the method may write through (it detaches a shared value).
    QVarLengthArray<void *, 16> argv(args.size() + 1);
    // Holds the converted temporaries. argv points into them, so they must outlive the metacall,
    // and the array is never resized after emplace.
    QVarLengthArray<std::optional<QVariant>, 16> converted(args.size());
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QMetaType type = resolved.parameterTypes.at(i);
        QVariant &given = args[i];
        if (type.id() == QMetaType::QVariant) {
            argv[i + 1] = &given; // the variant itself, by value or by reference
            continue;
        }
        // Points into the variant's own storage, so writes by the method land in `args` directly.
        if (given.metaType() == type) {
            argv[i + 1] = given.data();
            continue;
        }
        QString why;
        QVariant &value = converted[i].emplace();
        // Stops at the first argument that fails; the method is not called and the values in
        // `args` are left as they were.
        if (!convertArgument(given, type, value, &why)) {
            tell(problem, QStringLiteral("%1::%2 argument %3: %4")
                              .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method),
                                   QString::number(i + 1), why));
            return Outcome::Unconvertible;
        }
        argv[i + 1] = value.data();
    }
    const QMetaType returnType = metaMethod.returnMetaType();
    QVariant returned;
    // A null return slot tells the method to discard its result; this is used for void methods and
    // for return types without a meta-type.
    argv[0] = nullptr;
    if (returnType.isValid() && returnType.id() != QMetaType::Void) {
        returned = QVariant(returnType);
        argv[0] = returned.data();
    }

    try {
        // qt_metacall returns a negative number once it has handled the call; zero or more means
        // no class in the chain took the index.
        if (QMetaObject::metacall(target, QMetaObject::InvokeMetaMethod, metaMethod.methodIndex(), argv.data()) >= 0) {
            tell(problem, QStringLiteral("%1 did not handle the call of %2")
                              .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method)));
            return Outcome::NoSuchMethod;
        }
    } catch (const std::exception &error) {
        // Only a std::exception carries a message; any other thrown type is reported without one.
        tell(problem, QStringLiteral("%1::%2 threw: %3")
                          .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method),
                               QString::fromLocal8Bit(error.what())));
        return Outcome::Threw;
    } catch (...) {
        tell(problem, QStringLiteral("%1::%2 threw")
                          .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method)));
        return Outcome::Threw;
    }

    // Reached only after a successful call. Each converted argument replaces its original,
    // including what the method wrote, so a QString "5" passed to a qint16& parameter comes back
    // as a qint16.
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (converted[i])
            args[i] = std::move(*converted[i]);
    }
    // The result is untouched when the method returns nothing. A non-numeric return gives 0, and a
    // numeric one is cast to qint16, which keeps its low 16 bits.
    if (result && returned.isValid()) {
        bool isNumber = false;
        const int value = returned.toInt(&isNumber);
        *result = isNumber ? qint16(value) : 0;
    }
    return Outcome::Delivered;
}
} // namespace ReplyInvoker
