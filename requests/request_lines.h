#pragma once

#include "requests/request_send.h"

#include <QList>
#include <QString>

#include <optional>

// Request lines as qdx reads them: the console's tokenizer and line selection fill the request
// fields; what the console would send as nothing or as an obviously broken request is refused here.
namespace RequestLines {

struct Parsed
{
    RequestSend::Fields fields;
    QString error; // empty when the line is usable
};

// Splits one request line into the request fields, as choosing it in the console's list does.
Parsed parse(const QString &line);
// Whether the fields can be sent: a known kind, a type word, a CI name for PRIVATE and SHARE.
// Returns the problem, or an empty text.
QString check(const RequestSend::Fields &fields);

struct FileLine
{
    int number = 0; // 1-based line number in the file
    RequestSend::Fields fields;
};

// Reads a file of request lines; blank lines and lines starting with # are skipped. On a problem
// returns nothing and sets `error` to "FILE:LINE: what" (or "FILE: what").
std::optional<QList<FileLine>> readFile(const QString &path, QString &error);

} // namespace RequestLines
