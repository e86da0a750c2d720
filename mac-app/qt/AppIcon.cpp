/*
 * Builds the window icon by looking up each cell of the programmer's icon table through ColourOf
 * into a square ARGB image, then enlarging it with nearest-pixel scaling; appIcon gathers one
 * pixmap for each entry of kAppIconSizes into a single QIcon.
 */
#include "mac-app/qt/AppIcon.h"

#include "windows-programmer/resources/ProgramIcon.h"

#include <QPixmap>

namespace orva::app::qt {

QImage appIconImage(int size) {
    QImage image(icons::kIconSize, icons::kIconSize, QImage::Format_ARGB32);
    for (int y = 0; y < icons::kIconSize; ++y) {
        for (int x = 0; x < icons::kIconSize; ++x) {
            const icons::Rgba c = icons::ColourOf(icons::kProgramIcon[y][x]);
            image.setPixel(x, y, qRgba(c.r, c.g, c.b, c.a));
        }
    }
    // Pixel art: every pixel becomes a square, not a smear.
    return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QIcon appIcon() {
    QIcon icon;
    // Qt picks among these pixmaps by the size it needs.
    for (const int size : kAppIconSizes) icon.addPixmap(QPixmap::fromImage(appIconImage(size)));
    return icon;
}

}  // namespace orva::app::qt
