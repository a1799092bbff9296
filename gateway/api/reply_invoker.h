#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>

class QObject;

// Calls a reply method of a callback object by its name through the meta-object system, with the
// arguments in order (16-bit numbers as qint16, texts as QString). The method is looked up once per
// class, name and argument count and called with an argument array, so any number of arguments
// works. Arguments the method takes by reference are written back into `args`. A QVariant parameter
// gets the argument as it is; an argument of another type than its parameter's is converted first,
// and only when that keeps its value (see convertArgument): otherwise the method is not called.
// Call it on the thread that owns `target`. Safe to call from several threads at once.
namespace ReplyInvoker {
enum class Outcome {
    Delivered,
    NoSuchMethod,  // no invocable method of that name and argument count, or one with a parameter
                   // type the meta-object system cannot hold
    Threw,         // the method raised an exception; it was caught here
    Unconvertible, // an argument could not be converted to its parameter's type; nothing was called
};

// The argument `given` as a value of `type`, into `converted`. False, with `problem` told, when the
// value would change on the way: a text that is not a whole number for an integer parameter, a number
// outside the parameter's range, a fraction for an integer, or a conversion the type system lacks.
// An empty `given` becomes the type's default value. `type` must not be QVariant (passed as it is).
bool convertArgument(const QVariant &given, QMetaType type, QVariant &converted, QString *problem = nullptr);

// `problem`, when given, receives a description of what went wrong (empty when delivered).
Outcome invoke(QObject *target, const QByteArray &method, QVariantList &args, qint16 *result = nullptr,
               QString *problem = nullptr);
} // namespace ReplyInvoker
