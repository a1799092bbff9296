#pragma once

#include <QString>

#include <optional>

// Directives steer the embedded gateway's answer from the request text itself, so every path can be
// provoked from the console: `!delay=MS`, `!noreply`, `!status=S,SUB` (or `!status=S`), `!size=N`.
// They may stand anywhere in the text, in any letter case; a valued directive's value runs up to the
// next blank or '!'. The last of a kind wins.
//
// All directives are checked before any takes effect: when one is malformed, `error` describes the
// first such and none of the others steers the answer (no delay, no silence, no status, no size), so
// the caller is told of the fault instead of waiting for a reply that was switched off.
struct RequestDirectives
{
    std::optional<int> delayMs; // 0..MaxDelayMs
    bool noReply = false;
    std::optional<qint16> status; // with subStatus
    qint16 subStatus = 0;
    std::optional<int> size; // 0..MaxReplySize characters
    QString error;           // the first malformed directive, described; empty when all parsed

    // Removes the directives from `request` and returns them. Text without directives is not touched.
    // One pass over the text: the cost is linear in its length, whatever it holds.
    static RequestDirectives take(QString &request);
};
