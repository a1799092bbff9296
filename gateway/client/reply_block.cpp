/*
 * Builds the text block shown for a reply: the time of day and a head, one CrLf-separated line per
 * label and value, then the closing name, and the reply text on its own line. The Variant overload
 * makes the fields: ReplyStatus, ReplySubStatus, and then one field per field name of the variant.
 */
#include "gateway/client/reply_block.h"

namespace ReplyBlock {

QString label(QStringView name)
{
    return QLatin1Char(' ') + name.toString() + QStringLiteral(" = ");
}

QString timeOfDay(const QTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss"));
}

QString variantText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString();
}

QString build(const QTime &time, QStringView head, const QList<Field> &fields, QStringView closingName,
              QStringView text)
{
    // The estimate counts 8 characters for "HH:mm:ss", 2 for each CrLf, and 4 for the two closing
    // CrLfs. It only sizes the reserve, so a wrong count changes no output.
    qsizetype size = 8 + head.size() + closingName.size() + text.size() + 4;
    for (const Field &field : fields)
        size += 2 + field.label.size() + field.value.size();

    QString block;
    block.reserve(size);
    block += timeOfDay(time);
    block += head;
    for (const Field &field : fields) {
        block += CrLf;
        block += field.label;
        block += field.value;
    }
    block += CrLf;
    block += closingName;
    block += CrLf;
    block += text;
    return block;
}

QString build(const QTime &time, const Variant &variant, qint16 replyStatus, qint16 replySubStatus,
              const QStringList &values, QStringView text)
{
    QList<Field> fields;
    fields.reserve(2 + variant.fieldNames.size());
    // compactStatusLabel writes " ReplyStatus= " instead of " ReplyStatus = ".
    fields.append({variant.compactStatusLabel ? QStringLiteral(" ReplyStatus= ") : label(u"ReplyStatus"),
                   QString::number(replyStatus)});
    fields.append({label(u"ReplySubStatus"), QString::number(replySubStatus)});
    for (qsizetype i = 0; i < variant.fieldNames.size(); ++i)
        fields.append({label(variant.fieldNames.at(i)), i < values.size() ? values.at(i) : QString()});
    return build(time, variant.head, fields, variant.closingName, text);
}

} // namespace ReplyBlock
