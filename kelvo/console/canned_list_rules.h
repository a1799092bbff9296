#pragma once

#include <QString>
#include <QStringList>

// The rules of the canned request list that need no widget.
namespace CannedListRules {

// The 34 canned request lines in the order they are added at start-up.
QStringList cannedRequestLines();
// Where a line goes in a list kept in ascending order without regard to case: after its equals.
int sortedInsertPosition(const QStringList &lines, const QString &line);

} // namespace CannedListRules
