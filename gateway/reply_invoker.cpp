/*
 * Calls a QObject's non-signal method by name and argument count through the meta-object system.
 * methodIndex finds the method once and caches the index, including misses. invoke converts each
 * argument to the parameter's type and builds the void* array that QMetaObject::metacall expects.
 * After a successful call it copies the arguments back so by-reference parameters reach the
 * caller.
 */
#include "reply_invoker.h"

#include <QHash>
#include <QMetaMethod>
#include <QObject>

#include <vector>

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

// Looked up once per class, name and argument count; -1 when the class has no such method.
int methodIndex(const QMetaObject *metaObject, const QByteArray &name, qsizetype arity)
{
    static QHash<MethodKey, int> cache;
    const MethodKey key{metaObject, name, arity};
    const auto found = cache.constFind(key);
    if (found != cache.cend())
        return *found;
    int index = -1;
    // The search runs from the highest index down, so a subclass's method wins over a base class's
    // method with the same name and argument count. Signals and constructors are skipped.
    for (int i = metaObject->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod method = metaObject->method(i);
        if (method.methodType() == QMetaMethod::Signal || method.methodType() == QMetaMethod::Constructor)
            continue;
        if (method.name() == name && method.parameterCount() == arity) {
            index = i;
            break;
        }
    }
    // A miss is cached as -1 too, so a missing method is searched for only once per class, name
    // and arity.
    cache.insert(key, index);
    return index;
}
} // namespace

Outcome invoke(QObject *target, const QByteArray &method, QVariantList &args, qint16 *result)
{
    if (!target)
        return Outcome::NoSuchMethod;
    const QMetaObject *metaObject = target->metaObject();
    // The argument count must equal the parameter count exactly, so a method with default
    // parameters is found only when every argument is given.
    const int index = methodIndex(metaObject, method, args.size());
    if (index < 0)
        return Outcome::NoSuchMethod;
    const QMetaMethod metaMethod = metaObject->method(index);

    // Each argument converted to the parameter's own type; the method reads and may write it in place.
    std::vector<QVariant> storage;
    // Reserving up front keeps emplace_back from reallocating, which would move the QVariants and
    // leave the data() pointers in argv dangling.
    storage.reserve(args.size());
    std::vector<void *> argv(static_cast<size_t>(args.size()) + 1, nullptr);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QMetaType type = metaMethod.parameterMetaType(int(i));
        QVariant &value = storage.emplace_back(args.at(i));
        // An argument that cannot convert is replaced by a default-constructed value of the
        // parameter's type, so the callee always receives the type it expects.
        if (value.metaType() != type && !value.convert(type))
            value = QVariant(type);
        argv[size_t(i) + 1] = value.data();
    }
    QVariant returned;
    if (metaMethod.returnMetaType().isValid() && metaMethod.returnMetaType().id() != QMetaType::Void) {
        returned = QVariant(metaMethod.returnMetaType());
        argv[0] = returned.data();
    }

    try {
        // metacall returns a negative value once the object has handled the call. Zero or more
        // means nothing took it.
        if (QMetaObject::metacall(target, QMetaObject::InvokeMetaMethod, metaMethod.methodIndex(), argv.data()) >= 0)
            return Outcome::NoSuchMethod;
    } catch (...) {
        return Outcome::Threw;
    }

    for (qsizetype i = 0; i < args.size(); ++i)
        args[i] = storage[size_t(i)];
    if (result && returned.isValid())
        *result = qint16(returned.toInt());
    return Outcome::Delivered;
}
} // namespace ReplyInvoker
