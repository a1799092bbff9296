// Renders the console's logo, as its About window draws it, into the icon sizes a desktop menu
// uses: render_icon OUTDIR writes OUTDIR/<size>x<size>/kelvo.png.
#include "kelvo/about_window.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: render_icon OUTDIR\n");
        return 2;
    }
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QDir(args[1]).filePath(QStringLiteral("%1x%1").arg(side));
        if (!QDir().mkpath(folder)
            || !AboutWindow::drawLogo(side).save(QDir(folder).filePath(QStringLiteral("kelvo.png")), "PNG")) {
            std::fprintf(stderr, "render_icon: cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
