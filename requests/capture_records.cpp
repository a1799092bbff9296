#include "requests/capture_records.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace CaptureRecords {

namespace {
QString text(const QJsonObject &object, const char *name)
{
    return object.value(QLatin1String(name)).toString();
}
} // namespace

std::optional<Record> parse(const QByteArray &line, QString *error)
{
    if (line.size() > MaxLineBytes) {
        *error = QStringLiteral("a line longer than %1 bytes").arg(MaxLineBytes);
        return std::nullopt;
    }
    QJsonParseError problem;
    const QJsonDocument document = QJsonDocument::fromJson(line, &problem);
    if (problem.error != QJsonParseError::NoError || !document.isObject()) {
        *error = problem.error != QJsonParseError::NoError
                     ? QStringLiteral("not JSON (%1 at byte %2)").arg(problem.errorString()).arg(problem.offset)
                     : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    Record record;
    record.json = document.object();
    const QJsonObject &json = record.json;
    if (json.value(QLatin1String("v")).toInt() != 1) {
        *error =
            QStringLiteral("a record of version %1, not 1").arg(json.value(QLatin1String("v")).toVariant().toString());
        return std::nullopt;
    }
    const QString type = text(json, "type");
    record.seq = json.value(QLatin1String("seq")).toInteger();
    record.sentMs = json.value(QLatin1String("sentMs")).toInteger();
    record.inSession = json.value(QLatin1String("inSession")).toBool();
    if (type == u"session") {
        const QString what = text(json, "session");
        if (what != u"start" && what != u"stop") {
            *error = QStringLiteral("a session marker must say \"start\" or \"stop\"");
            return std::nullopt;
        }
        record.session = true;
        record.sessionStart = what == u"start";
        return record;
    }
    if (type != u"request") {
        *error = QStringLiteral("a record of type \"%1\" (request or session)").arg(type.left(40));
        return std::nullopt;
    }
    if (!json.value(QLatin1String("request")).isString() || !json.value(QLatin1String("kindCode")).isDouble()) {
        *error = QStringLiteral("a request record needs \"request\" and \"kindCode\"");
        return std::nullopt;
    }
    record.kindCode = json.value(QLatin1String("kindCode")).toInteger();
    if (record.kindCode < 0 || record.kindCode > 6) {
        *error = QStringLiteral("kindCode %1 is none of 0 to 6").arg(record.kindCode);
        return std::nullopt;
    }
    record.kind = text(json, "kind");
    record.serverClass = text(json, "class");
    record.waited = json.value(QLatin1String("waited")).toBool(true);
    record.deadlineMs = json.value(QLatin1String("deadlineMs")).toInteger();
    record.request = text(json, "request");
    record.ci = text(json, "ci");
    record.key = text(json, "key");
    record.vondrel = text(json, "vondrel");
    record.server = text(json, "server");
    record.tag = text(json, "tag");
    record.term = text(json, "term");
    const QJsonValue reply = json.value(QLatin1String("reply"));
    record.replied = reply.isObject();
    if (record.replied) {
        const QJsonObject answer = reply.toObject();
        record.status = answer.value(QLatin1String("status")).toInteger();
        record.subStatus = answer.value(QLatin1String("subStatus")).toInteger();
        record.text = text(answer, "text");
        record.replyVondrel = text(answer, "vondrel");
        record.replyServer = text(answer, "server");
    }
    return record;
}

std::optional<QList<Record>> readFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QList<Record> records;
    qint64 number = 0;
    while (!file.atEnd()) {
        ++number;
        // One byte more than a line may have: a longer one is refused, not split.
        QByteArray line = file.readLine(MaxLineBytes + 2);
        if (line.size() > MaxLineBytes + 1 || (line.size() == MaxLineBytes + 1 && !line.endsWith('\n'))) {
            *error = QStringLiteral("%1:%2: a line longer than %3 bytes").arg(path).arg(number).arg(MaxLineBytes);
            return std::nullopt;
        }
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (records.size() >= MaxRecords) {
            *error = QStringLiteral("%1: more than %2 records").arg(path).arg(MaxRecords);
            return std::nullopt;
        }
        QString problem;
        std::optional<Record> record = parse(line, &problem);
        if (!record) {
            *error = QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(problem);
            return std::nullopt;
        }
        records.append(std::move(*record));
    }
    return records;
}

QString requestLine(const Record &record)
{
    if (record.session)
        return {};
    // The generic ZEB and the QDX operations carry their type word in the request already.
    switch (record.kindCode) {
    case 0:
        return QStringLiteral("QDX ") + record.request;
    case 1:
        return QStringLiteral("ZEB ") + record.request;
    case 2:
        return QStringLiteral("ZEB PRIVATE ") + record.ci + u' ' + record.request;
    case 3:
        return QStringLiteral("ZEB SHARE ") + record.ci + u' ' + record.request;
    case 4:
        return QStringLiteral("ZEB STATUS ") + record.request;
    case 5:
        return QStringLiteral("ZEB LISTDEV ") + record.request;
    default:
        return QStringLiteral("SRV ") + record.request;
    }
}

} // namespace CaptureRecords
