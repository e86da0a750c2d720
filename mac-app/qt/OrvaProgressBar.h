#pragma once
// A determinate bar that keeps fractional values: the bar runs over 10000 steps
// between its minimum and maximum, and its text shows the value as given
// (99.5 is drawn as 99.5 %, not rounded to a whole step).
#include <QProgressBar>

class OrvaProgressBar : public QProgressBar {
    Q_OBJECT
public:
    static constexpr int kSteps = 10000;

    explicit OrvaProgressBar(QWidget* parent = nullptr);

    void setDoubleRange(double minimum, double maximum);
    void setDoubleValue(double value);
    double doubleValue() const { return value_; }
    double doubleMinimum() const { return min_; }
    double doubleMaximum() const { return max_; }
    QString text() const override;

private:
    void refresh();
    double min_ = 0.0;
    double max_ = 100.0;
    double value_ = 0.0;
};
