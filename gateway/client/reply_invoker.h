#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>

class QObject;

// Calls a reply method of a callback object by its name through the meta-object system, with the
// arguments in order (16-bit numbers as qint16, texts as QString). The method is looked up once per
// class, name and argument count and called with an argument array, so any number of arguments
// works. Arguments the method takes by reference are written back into `args`; an argument whose
// type differs from the parameter's is converted first. Call it on the thread that owns `target`.
// Safe to call from several threads at once.
namespace ReplyInvoker {
enum class Outcome {
    Delivered,
    NoSuchMethod, // no invocable method of that name and argument count, or one with a parameter
                  // type the meta-object system cannot hold
    Threw,        // the method raised an exception; it was caught here
};

// `problem`, when given, receives a description of what went wrong (empty when delivered).
Outcome invoke(QObject *target, const QByteArray &method, QVariantList &args, qint16 *result = nullptr,
               QString *problem = nullptr);
} // namespace ReplyInvoker
