/*
 * Keeps the minimum, maximum and value as doubles and maps them onto QProgressBar's integer range
 * of kSteps. Each setter stores its number, then refresh recomputes the integer position; text
 * formats the stored double.
 */
#include "mac-app/qt/OrvaProgressBar.h"

#include <algorithm>
#include <cmath>

OrvaProgressBar::OrvaProgressBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, kSteps);
    setValue(0);
    setTextVisible(true);
}

void OrvaProgressBar::setDoubleRange(double minimum, double maximum) {
    min_ = minimum;
    max_ = maximum;
    refresh();
}

void OrvaProgressBar::setDoubleValue(double value) {
    value_ = value;
    refresh();
}

void OrvaProgressBar::refresh() {
    double fraction = 0.0;
    // An empty or reversed range, or a NaN or infinite value, gives 0; min 0, max 100, value 99.5
    // gives 0.995, which becomes step 9950.
    if (max_ > min_ && std::isfinite(value_)) fraction = (value_ - min_) / (max_ - min_);
    fraction = std::clamp(fraction, 0.0, 1.0);
    setValue(static_cast<int>(std::lround(fraction * kSteps)));
    QProgressBar::update();
}

QString OrvaProgressBar::text() const {
    // Up to three decimals, trailing zeros dropped: 99.5 %, 99.001 %, 100 %.
    QString number = QString::number(value_, 'f', 3);
    while (number.contains('.') && (number.endsWith('0') || number.endsWith('.'))) number.chop(1);
    return number + QStringLiteral(" %");
}
