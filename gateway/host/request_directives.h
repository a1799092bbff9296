#pragma once

#include <QString>

#include <optional>

// Directives steer the embedded gateway's answer from the request text itself, so every path can be
// provoked from the console: `!delay=MS`, `!noreply`, `!status=S,SUB` (or `!status=S`), `!size=N`.
// They may stand anywhere in the text, in any letter case; a valued directive's value runs up to the
// next blank or '!'. The last of a kind wins.
struct RequestDirectives
{
    std::optional<int> delayMs;        // 0..MaxDelayMs
    bool noReply = false;
    std::optional<qint16> status;      // with subStatus
    qint16 subStatus = 0;
    std::optional<int> size;           // 0..MaxReplySize characters
    QString error;                     // the first malformed directive, described; empty when all parsed

    // Removes the directives from `request` and returns them. Text without directives is not touched.
    static RequestDirectives take(QString &request);
};
