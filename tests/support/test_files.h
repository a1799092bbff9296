#pragma once

// Files a test writes for the program it tests: settings, users files, request files, scripts.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace TestFiles {
// Writes `content` to `path`, replacing what was there; false when it cannot be written whole.
inline bool write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}
} // namespace TestFiles
