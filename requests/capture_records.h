#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The records of a gateway capture (docs/capture.md) as qdx exports them, one JSON object a line:
// read, checked and turned back into request lines. Kelvo and qdx share it.
namespace CaptureRecords {

// Bounds on what a capture file may make a reader hold; past them it is refused with a reason.
inline constexpr qsizetype MaxLineBytes = 16 * 1024 * 1024;
inline constexpr qsizetype MaxRecords = 1000000;

struct Record
{
    QString sent;         // when qdxd took it, ISO 8601 as recorded ("sent")
    qint64 part = -1;     // its place in its stream message ("part"; -1: not from a stream)
    bool session = false; // a StartSession / StopSession marker
    bool sessionStart = false;
    qint64 seq = 0; // the stream's sequence number (0: not from a stream)
    qint64 sentMs = 0;
    qint64 kindCode = 0; // the wire's kind (HostReply::Kind)
    QString kind;        // its subject word
    QString serverClass;
    bool waited = true;
    qint64 deadlineMs = 0;
    bool inSession = false;
    QString request, ci, key, vondrel, server, tag, term;
    bool replied = false; // false: the gateway never answered (a `!noreply` request)
    qint64 status = 0;
    qint64 subStatus = 0;
    QString text;
    QString replyVondrel, replyServer;
};

// One line; nullopt with `error` set when it is no capture record of a version this reader knows.
// A plain ASCII line as qdxd writes it is read by a scanner of its own (a capture of a million records
// is read in about a second rather than ten); any other line, and any line it is not sure of, by the
// general JSON reader, so both give the same record and the same refusal. A text equal to the same
// field of `previous` (the record read before) shares its memory.
std::optional<Record> parse(const QByteArray &line, QString *error, const Record *previous = nullptr);
// The same through the general JSON reader alone (the tests hold the two to one result).
std::optional<Record> parseGeneral(const QByteArray &line, QString *error);
// Every record of a JSON-lines file (blank lines skipped); nullopt with `error` naming the line.
std::optional<QList<Record>> readFile(const QString &path, QString *error);
// The request line the console would send for it ("ZEB PRIVATE HOV CPU *"); empty for a marker.
QString requestLine(const Record &record);

} // namespace CaptureRecords

// Moved in memory as it is (a list of a million records grows without copying each one).
Q_DECLARE_TYPEINFO(CaptureRecords::Record, Q_RELOCATABLE_TYPE);
