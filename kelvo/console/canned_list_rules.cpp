/*
 * Supplies the canned request lines and the rule for placing a line in a list sorted without
 * regard to case. The two functions share no state: the list is rebuilt on every call, and the
 * position is found by a linear scan of whatever list is passed in.
 */
#include "kelvo/console/canned_list_rules.h"

namespace CannedListRules {

// Each call returns a new list built from literals, so a caller may change its copy freely. The
// order is the order of addition, not sorted order: "ZEB VERSION" comes before "ZEB VARS", and
// "SRV" lines follow the "ZEB" lines.
QStringList cannedRequestLines()
{
    return {
        QStringLiteral("QDX INFO"),
        QStringLiteral("QDX VERSION"),
        QStringLiteral("QDX BIND VERSION"),
        QStringLiteral("QDX STATUS SESSION"),
        QStringLiteral("ZEB LISTDEV DISK"),
        QStringLiteral("ZEB LISTDEV TYPE 51"),
        QStringLiteral("ZEB LISTDEV TYPE 53"),
        QStringLiteral("ZEB LISTDEV TYPE 63"),
        QStringLiteral("ZEB PRIVATE MIRT:=mirt STARTUP \"*,short\""),
        QStringLiteral("ZEB PRIVATE HOV CPU \\*"),
        QStringLiteral("ZEB PRIVATE HOV CPU \\*,RAW"),
        QStringLiteral("ZEB PRIVATE HOV CPU \\*,RAW,TAB"),
        QStringLiteral("ZEB PRIVATE HOV LH \\*"),
        QStringLiteral("ZEB PRIVATE HOV LH \\*,RAW"),
        QStringLiteral("ZEB PRIVATE HOV LH \\*,RAW,TAB"),
        QStringLiteral("ZEB PRIVATE HOV OMF \\*"),
        QStringLiteral("ZEB PRIVATE HOV OMF \\*,RAW"),
        QStringLiteral("ZEB PRIVATE HOV PROCESS \\*,E3"),
        QStringLiteral("ZEB PRIVATE HOV PROCESS \\*,E3,RAW"),
        QStringLiteral("ZEB PRIVATE HOV PROCESS \\*,E3,RAW,TAB"),
        QStringLiteral("ZEB PRIVATE SKAV:=skav CPU 0"),
        QStringLiteral("ZEB PRIVATE SKAV:=skav CPU 1"),
        QStringLiteral("ZEB SHARE HOV CPU \\*"),
        QStringLiteral("ZEB SHARE HOV SET"),
        QStringLiteral("ZEB STATUS"),
        QStringLiteral("ZEB STATUS *"),
        QStringLiteral("ZEB STATUS KASTRUM"),
        QStringLiteral("ZEB STATUS VONDREL"),
        QStringLiteral("ZEB STATUS LUMORA"),
        QStringLiteral("ZEB STATUS VEK"),
        QStringLiteral("ZEB VERSION"),
        QStringLiteral("ZEB VARS"),
        QStringLiteral("SRV VARS"),
        QStringLiteral("SRV STATUS KASTRUM"),
    };
}

int sortedInsertPosition(const QStringList &lines, const QString &line)
{
    // Returns the first index whose entry compares strictly greater, so equal entries are passed
    // over. Example: lines {"a", "B", "c"} and line "b": "a" is smaller, "B" is equal and skipped,
    // "c" is greater, giving 2.
    for (int i = 0; i < lines.size(); ++i) {
        if (QString::compare(lines.at(i), line, Qt::CaseInsensitive) > 0)
            return i;
    }
    // No entry is greater, which includes an empty list, so the line goes at the end; the size is
    // narrowed to int.
    return int(lines.size());
}

} // namespace CannedListRules
