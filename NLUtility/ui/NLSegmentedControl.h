// A row of segments, one selected; a click on the already selected segment
// is reported like a change, so a second tap can act again.
#pragma once

#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QHBoxLayout;
class QToolButton;

class NLSegmentedControl : public QWidget {
  Q_OBJECT

 public:
  explicit NLSegmentedControl(const QStringList& titles = {}, QWidget* parent = nullptr);

  int insertSegmentWithTitle(const QString& title, int index);
  int numberOfSegments() const;
  QString titleForSegmentAtIndex(int index) const;
  // -1 for none. Setting it does not report a change.
  int selectedSegmentIndex() const;
  void setSelectedSegmentIndex(int index);
  // The segment's button ("segment<index>").
  QToolButton* segmentAt(int index) const;

 signals:
  // Every click on a segment, the selected one included.
  void valueChanged(int selectedSegmentIndex);

 private:
  void restyle();
  QButtonGroup* group_;
  QHBoxLayout* layout_;
};
