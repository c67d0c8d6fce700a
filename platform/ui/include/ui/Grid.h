// A read-only grid: a table whose columns draw their cells as static text
// (left or right aligned), as a percentage bar, or as an icon with text. Row
// 0 is the header; each row carries a numeric id (views keep ids, never
// pointers into a store). Clicks on the header and double clicks on rows are
// reported with the keyboard modifiers held; sorting is the owner's (it
// fills the rows again in its order). GUI thread only.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QTableWidget>

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

class Grid : public QTableWidget {
  Q_OBJECT
 public:
  enum CellKind { kText, kTextRight, kProgress, kIconText };

  explicit Grid(QWidget* parent = nullptr);
  // The columns: header texts and how their cells are drawn.
  void SetColumns(const std::vector<std::string>& headers, const std::vector<CellKind>& kinds);
  void SetRowCount(int rows);  // data rows (the header is not counted)

  void SetText(int row, int column, const std::string& text);
  // A percentage bar: the filled part in `bar`, the rest in the cell's
  // background; the caption ("%ld %%" style, already formatted) centred,
  // black over the filled part and the inverse of the background over the
  // rest.
  void SetProgress(int row, int column, int percent, const QColor& bar, const std::string& caption);
  // An icon 3 pixels from the left, centred vertically, the text after it.
  void SetIconText(int row, int column, const QPixmap& icon, const std::string& text);
  void SetRowId(int row, uint64_t id);
  uint64_t RowId(int row) const;
  std::string Text(int row, int column) const;
  int Percent(int row, int column) const;
  // Widens a column (counted from 1) so that the cell of every row shows
  // its text whole; a column already wide enough keeps its width.
  void WidenColumnToContents(int column);
  // Whether a text cell shows its text whole: the cell painted by its
  // delegate in the rectangle the view gives it draws the whole text, nothing
  // of it elided.
  bool TextFits(int row, int column) const;

 signals:
  void headerClicked(int column);
  void rowDoubleClicked(int row, int column, Qt::KeyboardModifiers modifiers);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  std::vector<CellKind> kinds_;
};

}  // namespace ui
