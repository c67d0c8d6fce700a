// The read-only grid and its cell drawing.
#include "ui/Grid.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>

namespace ui {
namespace {

enum Role { kKindRole = Qt::UserRole + 1, kPercentRole, kBarRole, kIconRole, kIdRole };

class CellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    int kind = index.data(kKindRole).toInt();
    if (kind == Grid::kProgress) {
      QRect r = option.rect.adjusted(1, 1, -1, -1);
      QColor interior = option.palette.color(QPalette::Base);
      QColor bar = index.data(kBarRole).value<QColor>();
      int percent = std::clamp(index.data(kPercentRole).toInt(), 0, 100);
      int filled = r.width() * percent / 100;
      QRect done(r.left(), r.top(), filled, r.height());
      QRect rest(r.left() + filled, r.top(), r.width() - filled, r.height());
      painter->fillRect(done, bar);
      painter->fillRect(rest, interior);
      QString caption = index.data(Qt::DisplayRole).toString();
      painter->save();
      painter->setClipRect(done);
      painter->setPen(Qt::black);
      painter->drawText(r, Qt::AlignCenter, caption);
      painter->setClipRect(rest);
      painter->setPen(QColor(255 - interior.red(), 255 - interior.green(), 255 - interior.blue()));
      painter->drawText(r, Qt::AlignCenter, caption);
      painter->restore();
      return;
    }
    if (kind == Grid::kIconText) {
      QPixmap icon = index.data(kIconRole).value<QPixmap>();
      QRect r = option.rect;
      painter->fillRect(r, option.palette.color(QPalette::Base));
      if (!icon.isNull())
        painter->drawPixmap(r.left() + 3, r.top() + std::max(0, (r.height() - icon.height()) / 2), icon);
      QRect text = r.adjusted(icon.width() + 5, 0, 0, 0);
      painter->setPen(option.palette.color(QPalette::Text));
      painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());
      return;
    }
    QStyledItemDelegate::paint(painter, option, index);
  }
};

}  // namespace

Grid::Grid(QWidget* parent) : QTableWidget(parent) {
  setItemDelegate(new CellDelegate(this));
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  // A cell is one line: a text wider than its column (a long path) is
  // elided, never broken onto a second line the row has no room for.
  setWordWrap(false);
  verticalHeader()->setVisible(false);  // the row-header column has no width
  horizontalHeader()->setSectionsClickable(true);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) { emit headerClicked(column + 1); });
}

void Grid::SetColumns(const std::vector<std::string>& headers, const std::vector<CellKind>& kinds) {
  kinds_ = kinds;
  kinds_.resize(headers.size(), kText);
  setColumnCount(static_cast<int>(headers.size()));
  QStringList labels;
  for (const std::string& h : headers) labels << QString::fromStdString(h);
  setHorizontalHeaderLabels(labels);
}

void Grid::SetRowCount(int rows) { setRowCount(rows); }

namespace {
QTableWidgetItem* Cell(QTableWidget* table, int row, int column) {
  QTableWidgetItem* item = table->item(row - 1, column - 1);
  if (!item) {
    item = new QTableWidgetItem();
    item->setFlags(Qt::ItemIsEnabled);
    table->setItem(row - 1, column - 1, item);
  }
  return item;
}
}  // namespace

// Rows and columns are counted from 1 (row 0 is the header).
void Grid::SetText(int row, int column, const std::string& text) {
  QTableWidgetItem* item = Cell(this, row, column);
  CellKind kind = column >= 1 && column <= static_cast<int>(kinds_.size()) ? kinds_[column - 1] : kText;
  item->setData(kKindRole, kind);
  item->setText(QString::fromStdString(text));
  item->setTextAlignment(kind == kTextRight ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
}

void Grid::SetProgress(int row, int column, int percent, const QColor& bar, const std::string& caption) {
  QTableWidgetItem* item = Cell(this, row, column);
  item->setData(kKindRole, kProgress);
  item->setData(kPercentRole, percent);
  item->setData(kBarRole, bar);
  item->setText(QString::fromStdString(caption));
}

void Grid::SetIconText(int row, int column, const QPixmap& icon, const std::string& text) {
  QTableWidgetItem* item = Cell(this, row, column);
  item->setData(kKindRole, kIconText);
  item->setData(kIconRole, icon);
  item->setText(QString::fromStdString(text));
}

void Grid::SetRowId(int row, uint64_t id) { Cell(this, row, 1)->setData(kIdRole, QVariant::fromValue<qulonglong>(id)); }

uint64_t Grid::RowId(int row) const {
  QTableWidgetItem* item = this->item(row - 1, 0);
  return item ? item->data(kIdRole).toULongLong() : 0;
}

std::string Grid::Text(int row, int column) const {
  QTableWidgetItem* item = this->item(row - 1, column - 1);
  return item ? item->text().toStdString() : std::string();
}

int Grid::Percent(int row, int column) const {
  QTableWidgetItem* item = this->item(row - 1, column - 1);
  return item ? item->data(kPercentRole).toInt() : 0;
}

void Grid::WidenColumnToContents(int column) {
  int c = column - 1;
  if (c < 0 || c >= columnCount()) return;
  // Every row counts, not only those on screen. A cell is painted in its
  // column's width less the grid line, so the line is added to the widest
  // cell's own size.
  int width = 0;
  for (int r = 0; r < rowCount(); ++r) width = std::max(width, sizeHintForIndex(model()->index(r, c)).width());
  if (width == 0) return;
  width += showGrid() ? 1 : 0;
  if (width > columnWidth(c)) setColumnWidth(c, width);
}

namespace {

// A paint engine that draws nothing and keeps the texts drawn through it.
class TextRecordingEngine : public QPaintEngine {
 public:
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawTextItem(const QPointF&, const QTextItem& item) override { text += item.text(); }
  Type type() const override { return QPaintEngine::User; }
  QString text;
};

// A device with the metrics of a widget whose painting goes to a
// TextRecordingEngine, so fonts are laid out as on the widget.
class TextRecordingDevice : public QPaintDevice {
 public:
  explicit TextRecordingDevice(const QWidget* like) : like_(like) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  QString Text() const { return engine_.text; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return like_->width();
      case PdmHeight: return like_->height();
      case PdmWidthMM: return like_->widthMM();
      case PdmHeightMM: return like_->heightMM();
      case PdmNumColors: return like_->colorCount();
      case PdmDepth: return like_->depth();
      case PdmDpiX: return like_->logicalDpiX();
      case PdmDpiY: return like_->logicalDpiY();
      case PdmPhysicalDpiX: return like_->physicalDpiX();
      case PdmPhysicalDpiY: return like_->physicalDpiY();
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  const QWidget* like_;
  mutable TextRecordingEngine engine_;
};

}  // namespace

bool Grid::TextFits(int row, int column) const {
  QTableWidgetItem* item = this->item(row - 1, column - 1);
  if (!item) return true;
  // The cell is painted by its delegate, with the option and the rectangle
  // the view paints it with, onto a device that keeps the texts drawn: the
  // text fits when what is drawn is the whole text (an elided one ends in
  // "..." in place of its last characters).
  QModelIndex index = model()->index(row - 1, column - 1);
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualRect(index);
  TextRecordingDevice device(viewport());
  {
    QPainter painter(&device);
    itemDelegateForIndex(index)->paint(&painter, option, index);
  }
  return device.Text() == item->text();
}

void Grid::mouseDoubleClickEvent(QMouseEvent* event) {
  QModelIndex index = indexAt(event->position().toPoint());
  if (index.isValid() && event->button() == Qt::LeftButton)
    emit rowDoubleClicked(index.row() + 1, index.column() + 1, event->modifiers());
  QTableWidget::mouseDoubleClickEvent(event);
}

}  // namespace ui
