#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// How qdx replay judges a reply against the recorded one (docs/capture.md): status, substatus and
// text are compared unless --ignore-field leaves one out; every match of an --ignore expression is
// taken out of both texts first; a difference in the text is shown as a unified diff.
namespace ReplayCompare {

enum class Verdict {
    Same,
    Different, // both answered, something compared differs
    Missing,   // recorded with a reply, none came in time on replay
    NewError,  // recorded with status 0, an error status now
};

struct Rules
{
    QList<QRegularExpression> ignore;
    bool status = true;
    bool subStatus = true;
    bool text = true;
    // Lines beyond which two texts are not diffed line by line (the diff says only that they differ).
    int maxDiffLines = 20000;
};

// Sets the field --ignore-field names off; false for a name that is no field.
bool ignoreField(Rules &rules, const QString &name);

struct Reply
{
    bool replied = false;
    qint64 status = 0;
    qint64 subStatus = 0;
    QString text;
};

QString applyIgnores(const Rules &rules, QString text);
Verdict judge(const Rules &rules, const Reply &recorded, const Reply &replayed);
// A unified diff of two texts ("--- recorded", "+++ replayed", hunks with three lines of context);
// empty when they are equal.
QString unifiedDiff(const QString &recorded, const QString &replayed, int maxLines = 20000);

} // namespace ReplayCompare
