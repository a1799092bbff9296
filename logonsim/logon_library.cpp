#include "logonsim/logon_library.h"

#include "gateway/core/secret_wipe.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

#include <stdexcept>

LogonRoutine bindLogonRoutine(const QString &baseName, const char *routine)
{
    // The program's own folder first, as the library ships next to the program.
    const QString programFolder = QCoreApplication::applicationDirPath();
    QLibrary library(QDir(programFolder).filePath(baseName));
    if (!library.load()) {
        library.setFileName(baseName);
        if (!library.load()) {
            throw std::runtime_error(
                QCoreApplication::translate("Logonsim",
                                            "Cannot load the library %1 from %2 or the system's library path.\n%3")
                    .arg(baseName, QDir::toNativeSeparators(programFolder), library.errorString())
                    .toStdString());
        }
    }
    // The library is not unloaded: the routine stays valid for the rest of the run.
    const auto found = reinterpret_cast<LogonRoutine>(library.resolve(routine));
    if (!found) {
        throw std::runtime_error(QCoreApplication::translate("Logonsim", "The library %1 has no routine %2")
                                     .arg(library.fileName(), QString::fromLatin1(routine))
                                     .toStdString());
    }
    return found;
}

LogonCaller::LogonCaller(Binder binder)
    : m_binder(binder ? std::move(binder) : [] { return bindLogonRoutine(QStringLiteral("QDXCL")); })
{
}

qint16 LogonCaller::call(const QString &server, const QString &user, const QString &password)
{
    if (!m_routine)
        m_routine = m_binder();
    const QByteArray server8 = server.toLocal8Bit();
    const QByteArray user8 = user.toLocal8Bit();
    QByteArray password8 = password.toLocal8Bit();
    // constData() of an empty array is "", never null: empty boxes go as empty strings.
    const qint16 result = m_routine(server8.constData(), user8.constData(), password8.constData());
    Secret::wipe(password8); // the 8-bit copy of the secret is wiped before it is freed
    return result;
}
