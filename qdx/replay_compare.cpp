/*
 * Compares a replayed reply with its recorded one for qdx replay. judge() settles time-outs first,
 * then the status pair, then the texts after applyIgnores() has masked every --ignore match in
 * both. ignoreField() switches compared fields off in the shared Rules, and unifiedDiff() renders
 * a text difference through the dtl library.
 */
#include "qdx/replay_compare.h"

#include <dtl/dtl.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace ReplayCompare {

namespace {
// Splits a text for dtl after folding CR LF into LF; a trailing line feed yields a final empty
// line, and an empty text yields one empty line.
std::vector<std::string> lines(const QString &text)
{
    std::vector<std::string> result;
    // CR LF and LF alike: the gateways write replies with either.
    QString plain = text;
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QStringList split = plain.split(u'\n');
    result.reserve(size_t(split.size()));
    for (const QString &line : split)
        result.push_back(line.toStdString());
    return result;
}

// A reply that never came and the 3/19 pair both count as a time-out, so a recorded time-out
// matches a replayed one however each was stored.
bool isTimeOut(const Reply &reply)
{
    return !reply.replied || (reply.status == 3 && reply.subStatus == 19);
}
} // namespace

bool ignoreField(Rules &rules, const QString &name)
{
    // Names match case-insensitively and ignoring surrounding blanks: " SubStatus " switches off
    // rules.subStatus, and "reply" is another name for text.
    const QString field = name.trimmed().toLower();
    if (field == u"status")
        rules.status = false;
    else if (field == u"substatus")
        rules.subStatus = false;
    else if (field == u"text" || field == u"reply")
        rules.text = false;
    else
        return false;
    return true;
}

QString applyIgnores(const Rules &rules, QString text)
{
    // Each expression runs over the result of the previous one, so a later expression sees the
    // <ignored> markers of earlier ones.
    for (const QRegularExpression &expression : rules.ignore)
        text.replace(expression, QStringLiteral("<ignored>"));
    return text;
}

Verdict judge(const Rules &rules, const Reply &recorded, const Reply &replayed)
{
    const bool recordedTimeOut = isTimeOut(recorded);
    // Time-outs are settled first: two time-outs are Same whatever their status or text.
    if (isTimeOut(replayed))
        return recordedTimeOut ? Verdict::Same : Verdict::Missing;
    if (recordedTimeOut)
        return Verdict::Different; // answered now, never before
    // Checked before the general status comparison so a change from 0 to an error reports as
    // NewError, not Different; it needs the status rule on.
    if (rules.status && recorded.status == 0 && replayed.status != 0)
        return Verdict::NewError;
    if ((rules.status && recorded.status != replayed.status)
        || (rules.subStatus && recorded.subStatus != replayed.subStatus))
        return Verdict::Different;
    // An error's text is the client library's wording of the status pair, compared with it.
    if (rules.text && recorded.status == 0 && replayed.status == 0
        && applyIgnores(rules, recorded.text) != applyIgnores(rules, replayed.text))
        return Verdict::Different;
    return Verdict::Same;
}

QString unifiedDiff(const QString &recorded, const QString &replayed, int maxLines)
{
    // Equal texts give an empty string, as the header promises.
    if (recorded == replayed)
        return {};
    std::vector<std::string> a = lines(recorded);
    std::vector<std::string> b = lines(replayed);
    // With maxLines 20000, a 25000-line text gets only a note of both line counts instead of a
    // line-by-line diff.
    if (a.size() > size_t(maxLines) || b.size() > size_t(maxLines))
        return QStringLiteral(
                   "--- recorded\n+++ replayed\n(texts of %1 and %2 lines differ; too long to compare line by line)\n")
            .arg(a.size())
            .arg(b.size());
    dtl::Diff<std::string, std::vector<std::string>> diff(a, b);
    diff.onHuge();
    diff.compose();
    diff.composeUnifiedHunks();
    std::ostringstream stream;
    diff.printUnifiedFormat(stream);
    QString hunks = QString::fromStdString(stream.str());
    // "a\r\nb" and "a\nb" differ as strings but split into the same lines, so dtl prints no hunks.
    if (hunks.isEmpty()) // equal after CR LF became LF: say so rather than show nothing
        hunks = QStringLiteral("(the texts differ only in their line breaks)\n");
    return QStringLiteral("--- recorded\n+++ replayed\n") + hunks;
}

} // namespace ReplayCompare
