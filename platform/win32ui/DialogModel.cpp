/*
 * Derives the bar's percentage from the model's range and position.
 */
#include "platform/win32ui/DialogModel.h"

namespace orva::platform::win32ui {

int DialogModel::percent() const {
    if (high <= low) return 0;
    const int clamped = position < low ? low : (position > high ? high : position);
    // With low 0, high 200 and position 50 the result is 25; long long keeps the product within
    // range.
    return static_cast<int>((static_cast<long long>(clamped - low) * 100) / (high - low));
}

}  // namespace orva::platform::win32ui
