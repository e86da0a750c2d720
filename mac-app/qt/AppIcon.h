#pragma once
// orva-updater's icon: the programmer's pixel rows, enlarged without blurring.
#include <QIcon>
#include <QImage>

namespace orva::app::qt {

// The sizes drawn, in pixels; each a whole multiple of the 32-pixel rows.
inline constexpr int kAppIconSizes[] = {32, 64, 128, 256};

// The icon at one of kAppIconSizes.
QImage appIconImage(int size);

// Every size, for the window.
QIcon appIcon();

}  // namespace orva::app::qt
