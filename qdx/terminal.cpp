/*
 * Small terminal helpers for qdx: a tty test, line reading from stdin, password reading with echo
 * off on Unix, and escaping of control characters before reply text reaches a terminal.
 */
#include "qdx/terminal.h"

#include <QByteArray>

#include <cstdio>
#include <string>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace Terminal {

bool isTerminal(int fd)
{
#ifdef Q_OS_UNIX
    // Off Unix, no descriptor counts as a terminal.
    return isatty(fd) == 1;
#else
    Q_UNUSED(fd);
    return false;
#endif
}

std::optional<QString> readLine()
{
    std::string line;
    int c = 0;
    bool any = false;
    // Reads byte by byte up to a line feed or end of input; a last line without a line feed is
    // still returned, and only a read of zero bytes gives nothing.
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(char(c));
    }
    if (!any)
        return std::nullopt;
    // Drops the CR of a CR LF line end.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString text = QString::fromStdString(line);
    // Clears the byte copy because readPassword reads through this function.
    std::fill(line.begin(), line.end(), '\0');
    return text;
}

std::optional<QString> readPassword(const QString &prompt)
{
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
#ifdef Q_OS_UNIX
    termios saved{};
    // tcgetattr fails when stdin is not a terminal, such as a pipe; the line is then read with the
    // settings left as they are.
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL still echoes the Enter, so later output starts on a new line.
        silent.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::optional<QString> password = readLine();
    // Restores the saved settings, echo included, whether or not a line was read.
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return password;
#else
    return readLine();
#endif
}

} // namespace Terminal

QString Terminal::escapeControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        // Line feed and tab pass through; other C0 controls and DEL become two-digit \x escapes,
        // so ESC shows as \x1b.
        if (code == u'\n' || code == u'\t') {
            out += c;
        } else if (code < 0x20 || code == 0x7f) {
            out += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        } else if ((code >= 0x80 && code < 0xa0) || code == 0x2028 || code == 0x2029
                   || c.category() == QChar::Other_Format) {
            out += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}
