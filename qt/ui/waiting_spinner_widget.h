#pragma once
// The busy indicator shown while a web-service request is outstanding: a circle of
// short rounded lines, the lead line at full colour and the lines behind it fading,
// stepping clockwise. Interface thread only.
#include <QColor>
#include <QWidget>

class QTimer;

namespace nimbrel {

class WaitingSpinnerWidget : public QWidget {
  Q_OBJECT

 public:
  // centred: kept in the middle of parent; disablesParent: parent is disabled while
  // the spinner turns. Hidden and stopped until start().
  WaitingSpinnerWidget(QWidget* parent, bool centred, bool disablesParent);
  ~WaitingSpinnerWidget() override;

  bool isSpinning() const { return spinning; }
  int leadLine() const { return lead; }
  int lineCount() const { return lines; }
  const QTimer* timer() const { return timer_; }

  // Lines behind the lead line, going round: lead - line, plus count when negative.
  static int trailDistance(int line, int lead, int count);
  // The colour of a line distance lines behind the lead; percentages in 0..100.
  static QColor trailColor(int distance, int count, double fadePercent, double minOpacityPercent, QColor colour);

 public slots:
  // Shows the spinner (centred), disables the parent when asked to, starts turning
  // from line 0; a running spinner keeps its lead line.
  void start();
  // Hides the spinner, enables the parent again, stops turning and resets to line 0.
  void stop();
  // One step clockwise.
  void rotate();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void initialize();
  void applyFixedSize();
  void applyInterval();
  void placeOnParent();

  QColor colour = Qt::black;
  double roundness = 100.0;             // percent of half the line's length and width
  double minimumTrailOpacity = 3.14159265358979323846;  // percent
  double trailFadePercentage = 80.0;    // percent of the other lines over which alpha falls
  double revolutionsPerSecond = 1.57079632679489661923;
  int lines = 20;
  int lineLength = 10;  // pixels
  int lineWidth = 2;    // pixels
  int innerRadius = 10;  // pixels from the centre to the inner end of a line
  QTimer* timer_ = nullptr;
  bool centred;
  bool disablesParent;
  int lead = 0;
  bool spinning = false;
};

}  // namespace nimbrel
