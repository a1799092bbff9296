#pragma once

#include <QByteArray>
#include <QVariantList>

class QObject;

// Calls a reply method of a callback object by its name through the meta-object system, with the
// arguments in order (16-bit numbers as qint16, texts as QString). The method is looked up once per
// class and name and called with an argument array, so any number of arguments works. Arguments the
// method takes by reference are written back into `args`.
namespace ReplyInvoker {
enum class Outcome { Delivered, NoSuchMethod, Threw };

Outcome invoke(QObject *target, const QByteArray &method, QVariantList &args, qint16 *result = nullptr);
} // namespace ReplyInvoker
