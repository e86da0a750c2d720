/*
 * Draws twelve spokes round the widget's centre; while the timer runs, every 80 ms the darkest
 * spoke moves on one place and the others fade behind it, and once stopped every spoke is painted
 * at quarter opacity.
 */
#include "mac-app/qt/SpinnerWidget.h"

#include <QPainter>

namespace {
constexpr int kSpokes = 12;
}

SpinnerWidget::SpinnerWidget(QWidget* parent) : QWidget(parent) {
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Wraps the step within 0..11, so after step 11 the next tick gives 0.
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void SpinnerWidget::startAnimation() {
    if (!timer_.isActive()) timer_.start();
    // Repaints at once, so the change between faint and animated spokes shows without waiting for
    // a tick.
    update();
}

void SpinnerWidget::stopAnimation() {
    timer_.stop();
    update();
}

void SpinnerWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    // Maps a 22-unit square onto the smaller side, e.g. 44 px gives scale 2, so the spokes
    // reaching radius 9.5 fit.
    painter.scale(side / 22.0, side / 22.0);
    const QColor base = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        QColor color = base;
        // The spoke at the current step is darkest; the others fade behind it.
        const int age = (step_ - i + kSpokes) % kSpokes;
        // With step_ 3, spoke 1 has age 2 and alpha 1 − 2/12 ≈ 0.83, while spoke 4 has age 11 and
        // alpha ≈ 0.08.
        color.setAlphaF(isAnimating() ? 1.0f - static_cast<float>(age) / kSpokes : 0.25f);
        painter.save();
        painter.rotate(i * 360.0 / kSpokes);
        painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -5), QPointF(0, -9.5));
        painter.restore();
    }
}
