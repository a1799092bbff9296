#include "reply_invoker.h"

#include <QHash>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QVarLengthArray>

#include <exception>
#include <optional>

namespace ReplyInvoker {
namespace {
struct MethodKey
{
    const QMetaObject *metaObject;
    QByteArray name;
    qsizetype arity;
    friend bool operator==(const MethodKey &a, const MethodKey &b) = default;
};

size_t qHash(const MethodKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.metaObject, key.name, key.arity);
}

// Replies arrive on the threads that own their callback objects, so lookups may run concurrently.
QMutex cacheMutex;

// A method found by name, with the types its arguments must have.
struct Resolved
{
    int index = -1;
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
    if (name.endsWith('&') && !name.endsWith("&&"))
        return QMetaType::fromName(name.chopped(1));
    return {};
}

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
    static QHash<MethodKey, Resolved> cache;
    const MethodKey key{metaObject, name, arity};
    {
        const QMutexLocker lock(&cacheMutex);
        const auto found = cache.constFind(key);
        if (found != cache.cend())
            return *found;
    }
    Resolved resolved;
    for (int i = metaObject->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod method = metaObject->method(i);
        if (method.methodType() == QMetaMethod::Signal || method.methodType() == QMetaMethod::Constructor)
            continue;
        if (method.name() == name && method.parameterCount() == arity) {
            resolved = resolve(method);
            break;
        }
    }
    const QMutexLocker lock(&cacheMutex);
    cache.insert(key, resolved);
    return resolved;
}

void tell(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
}
} // namespace

Outcome invoke(QObject *target, const QByteArray &method, QVariantList &args, qint16 *result, QString *problem)
{
    tell(problem, {});
    if (!target) {
        tell(problem, QStringLiteral("no callback object for %1").arg(QString::fromLatin1(method)));
        return Outcome::NoSuchMethod;
    }
    const QMetaObject *metaObject = target->metaObject();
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
    QVarLengthArray<std::optional<QVariant>, 16> converted(args.size());
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QMetaType type = resolved.parameterTypes.at(i);
        QVariant &given = args[i];
        if (given.metaType() == type) {
            argv[i + 1] = given.data();
            continue;
        }
        QVariant &value = converted[i].emplace(given);
        if (!value.convert(type))
            value = QVariant(type); // unconvertible: the parameter type's default value
        argv[i + 1] = value.data();
    }
    const QMetaType returnType = metaMethod.returnMetaType();
    QVariant returned;
    argv[0] = nullptr;
    if (returnType.isValid() && returnType.id() != QMetaType::Void) {
        returned = QVariant(returnType);
        argv[0] = returned.data();
    }

    try {
        if (QMetaObject::metacall(target, QMetaObject::InvokeMetaMethod, metaMethod.methodIndex(), argv.data()) >= 0) {
            tell(problem, QStringLiteral("%1 did not handle the call of %2")
                              .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method)));
            return Outcome::NoSuchMethod;
        }
    } catch (const std::exception &error) {
        tell(problem, QStringLiteral("%1::%2 threw: %3")
                          .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method),
                               QString::fromLocal8Bit(error.what())));
        return Outcome::Threw;
    } catch (...) {
        tell(problem, QStringLiteral("%1::%2 threw")
                          .arg(QString::fromLatin1(metaObject->className()), QString::fromLatin1(method)));
        return Outcome::Threw;
    }

    for (qsizetype i = 0; i < args.size(); ++i) {
        if (converted[i])
            args[i] = std::move(*converted[i]);
    }
    if (result && returned.isValid()) {
        bool isNumber = false;
        const int value = returned.toInt(&isNumber);
        *result = isNumber ? qint16(value) : 0;
    }
    return Outcome::Delivered;
}
} // namespace ReplyInvoker
