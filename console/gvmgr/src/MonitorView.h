// The view of a monitor window: the records of its document as grid rows
// (a percentage bar in the entry's threshold colour, the object, the owner
// with an icon of its kind, four byte counts). It runs the refresh cycle
// (a timer of the monitor frequency starts a poll; the poll's completion
// refills the rows), pauses and releases it, sorts by any column and edits
// an entry on a double click. It closes its window when a current refresh
// finds no record. Interface thread only.
#pragma once

#include <QPixmap>

#include <cstdint>
#include <string>
#include <vector>

#include "MonitorDoc.h"
#include "ui/DocView.h"
#include "ui/Grid.h"

namespace gvmgr {

// The icon of an entry's owner cell, chosen from the entry's attributes.
enum class OwnerIcon { kDefault, kRename, kGlobalGroup, kGlobalGroupX, kGroup, kGroupX, kUser, kUserX };
OwnerIcon OwnerIconOf(const gv::GravonelBaseDbRec& record);
// A 16 x 16 image of the kind.
QPixmap OwnerIconPixmap(OwnerIcon icon);

class CMonGridView : public ui::View {
  Q_OBJECT
 public:
  static constexpr int kTimerId = 120;
  static constexpr int kKeySize = 260;

  explicit CMonGridView(ui::Document* document, QWidget* parent = nullptr);
  ~CMonGridView() override;

  void OnInitialUpdate() override;
  void OnPause();
  void OnRelease();
  // A poll's completion; stale polls are ignored.
  void OnMonitorRefreshed(uint64_t poll);
  // The refresh timer ran out: starts a poll.
  void OnTimer(int id);
  // Row 0 clicks sort; true when handled.
  bool OnHeaderClick(int row, int column);
  // Plain left double clicks on data rows edit the entry; true when handled.
  bool OnRowDoubleClick(int row, int column, Qt::KeyboardModifiers modifiers);
  void SortByColumn(int column);
  // The sort key of a row for a column.
  std::string BuildSortKey(int row, int column) const;
  void FillRows();
  bool EditRow(int row);

  ui::Grid* Grid() const { return grid_; }
  CMonGridDoc* Doc() const { return static_cast<CMonGridDoc*>(GetDocument()); }
  bool Paused() const { return paused_; }
  bool TimerRunning() const { return timer_ != 0; }
  int SortColumn() const { return sort_column_; }
  static bool SortDescending();
  // The record shown in a data row (1-based), or null.
  gv::GravonelBaseDbRec* RowRecord(int row) const;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  bool ArmTimer();
  void KillTimer();
  // Stops the cycle for a header or double click; true when it must be
  // re-armed afterwards.
  bool Interrupt();
  void Resume(bool rearm);
  void WriteRow(int row, size_t index);
  void CloseWindow();

  ui::Grid* grid_;
  std::string computer_;
  int sort_column_ = 1;
  bool paused_ = false;
  bool busy_ = false;
  int timer_ = 0;  // Qt's id of the refresh timer, 0 when none
};

}  // namespace gvmgr
