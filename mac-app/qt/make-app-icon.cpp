// make-app-icon FOLDER: writes orva-updater's icon into FOLDER in the layout
// of the freedesktop icon theme, FOLDER/<n>x<n>/apps/orva-updater.png, for
// installing under share/icons/hicolor.
#include "mac-app/qt/AppIcon.h"

#include <QDir>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-app-icon FOLDER\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (const int size : orva::app::qt::kAppIconSizes) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        if (!QDir().mkpath(folder) ||
            !orva::app::qt::appIconImage(size).save(folder + QStringLiteral("/orva-updater.png"), "PNG")) {
            std::fprintf(stderr, "make-app-icon: cannot write the %dx%d icon in %s\n", size, size, argv[1]);
            return 1;
        }
    }
    return 0;
}
