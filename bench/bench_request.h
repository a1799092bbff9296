#pragma once

// Every argument a benchmark's send passes, with the values the benchmarks share; each names its
// own context and sets what its request differs in.

#include <QString>
#include <QVariant>

struct BenchRequest
{
    explicit BenchRequest(const QString &clientContext)
        : context(clientContext)
    {
    }

    QString context;
    QString ci = QStringLiteral("JOR");
    QString request = QStringLiteral("INFO *");
    QVariant qdxName;
    QVariant cacheIndex = QVariant::fromValue(qint16(0));
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    QVariant optional;
    QVariant requestId;
    QVariant timeout = QStringLiteral("10");
};
