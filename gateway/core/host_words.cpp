/*
 * Holds the fixed word lists that the host accepts and that the status texts list. Each list is
 * built once, on the first call, into a function-local static and returned by reference, so
 * callers share one list without copying it.
 */
#include "gateway/core/host_words.h"

namespace HostWords {

const QStringList &knownCiNames()
{
    static const QStringList names = {QStringLiteral("HOV"), QStringLiteral("JOR"), QStringLiteral("MIRT"),
                                      QStringLiteral("SKAV")};
    return names;
}

const QStringList &zebWords()
{
    static const QStringList words = {QStringLiteral("ECHO"), QStringLiteral("HELP"),   QStringLiteral("LISTDEV"),
                                      QStringLiteral("PING"), QStringLiteral("STATUS"), QStringLiteral("TIME"),
                                      QStringLiteral("VARS"), QStringLiteral("VERSION")};
    return words;
}

const QStringList &qdxWords()
{
    static const QStringList words = {QStringLiteral("BIND"), QStringLiteral("INFO"), QStringLiteral("STATUS"),
                                      QStringLiteral("VERSION")};
    return words;
}

const QStringList &srvWords()
{
    static const QStringList words = {QStringLiteral("STATUS"), QStringLiteral("VARS")};
    return words;
}

const QStringList &statusSubjects()
{
    // Builds the subject list once from StatusSubjectNames, so the header array and this list
    // cannot drift apart, and the array's order is kept.
    static const QStringList subjects = [] {
        QStringList names;
        for (const char *name : StatusSubjectNames)
            names.append(QString::fromLatin1(name));
        return names;
    }();
    return subjects;
}

} // namespace HostWords
