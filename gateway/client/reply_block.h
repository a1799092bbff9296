#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QVariant>

// The one layout of every reply shown in the suite:
//   time head
//   <label><value>          (one line per field)
//   <closing name>
//   <text>
// lines joined with CR LF. Blocks replace a text box's whole content; they are never appended.
namespace ReplyBlock {

inline const QString CrLf = QStringLiteral("\r\n");

struct Field
{
    QString label; // the literal name text, e.g. " ReplySubStatus = "
    QString value;
};

// Description of one kind of reply block: its head, its field names in order (the first two are
// ReplyStatus and ReplySubStatus for every reply) and its closing name.
struct Variant
{
    QString head;            // e.g. " QDXReply Complete "
    bool compactStatusLabel; // " ReplyStatus= " instead of " ReplyStatus = "
    QStringList fieldNames;  // the fields after ReplyStatus and ReplySubStatus
    QString closingName = QStringLiteral(" Reply = ");
};

// " Name = "
QString label(QStringView name);
// hh:mm:ss, 24-hour clock.
QString timeOfDay(const QTime &time);
// Plain decimal for numbers, nothing for an empty variant, the text otherwise.
QString variantText(const QVariant &value);

// Builds a block from its pieces. This is the one place the layout lives.
QString build(const QTime &time, QStringView head, const QList<Field> &fields, QStringView closingName,
              QStringView text);

// Builds a reply block of a variant: status and substatus, then one value per field name.
// Missing values show as empty; extra values are ignored.
QString build(const QTime &time, const Variant &variant, qint16 replyStatus, qint16 replySubStatus,
              const QStringList &values, QStringView text);

} // namespace ReplyBlock
