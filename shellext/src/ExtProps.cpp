// The Quota page: its grid, its rows and the wait for the server's answer.
#include "ExtProps.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "ShellExtModule.h"
#include "console/ConsoleHelpers.h"
#include "console/ErrorText.h"
#include "console/ThresholdColor.h"
#include "ui/Grid.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"

namespace shellext {
namespace {

constexpr const char* kHeaders =
    "% Used,Object,User,Current Used,HighWater,PermQuota,Overdraft,Write Through,Enforce Quota,";
constexpr const char* kDefaultText = "Default";
constexpr const char* kEnabledText = "Enabled";
constexpr const char* kDisabledText = "Disabled";

// How long the GUI thread waits for a quick answer before the page is shown
// without it, and the most the page waits in all: the platform's limit of a
// client's pipe waits (each request of the look-up is bounded by it too),
// at most kMostWaitMs.
constexpr int kGraceMs = 2000;
constexpr int kMostWaitMs = 30000;

int LimitMs() { return static_cast<int>(std::min<DWORD>(GvPipeWaitLimit(), kMostWaitMs)); }
// The grace never takes more than a quarter of the limit.
int GraceMs() { return std::min(kGraceMs, LimitMs() / 4); }

QColor Rgb(uint32_t c) { return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// A byte count as its grouped text ("1,048,576B").
std::string Bytes(char* (gv::GravonelBaseDbRec::*getter)(char*) const, const gv::GravonelBaseDbRec& record) {
  char text[80] = "";
  (record.*getter)(text);
  FormatBytes(text, sizeof text);
  return text;
}

// The owner icons of the page: a general entry (a sheet with a dog-ear) and
// a single owner (a head and shoulders).
QPixmap DefaultIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(QColor(60, 60, 60));
  p.setBrush(QColor(235, 235, 235));
  const QPoint sheet[] = {{3, 1}, {10, 1}, {13, 4}, {13, 14}, {3, 14}};
  p.drawPolygon(sheet, 5);
  p.drawLine(10, 1, 10, 4);
  p.drawLine(10, 4, 13, 4);
  p.setPen(QColor(0, 90, 170));
  for (int y = 7; y <= 12; y += 2) p.drawLine(5, y, 11, y);
  return pixmap;
}

QPixmap UserIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(40, 40, 40));
  p.setBrush(QColor(250, 205, 150));
  p.drawEllipse(5, 1, 6, 6);
  p.setBrush(QColor(60, 120, 60));
  p.drawChord(2, 8, 12, 12, 0, 180 * 16);
  return pixmap;
}

}  // namespace

// What the page and its look-up share: the answer, and whether the page is
// still there to take it.
struct CExtProps::Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<QuotaLookupResult> result;
  CExtProps* page = nullptr;  // null once the page stopped waiting or is gone
};

namespace {

// Column c's width (1-based) in a font: 20 (the bar) or 15 average
// characters.
int ColumnWidth(int column, const QFontMetrics& metrics) {
  int w = std::max(1, metrics.averageCharWidth());
  int per = std::max(1, 1000 / w);
  return (column == 1 ? 20000 : 15000) / per;
}

}  // namespace

CExtProps::CExtProps(std::string path) : ui::PropertyPage("Quota"), path_(std::move(path)) {
  // Room for every column and a few rows under the page's text, so the sheet
  // opens showing the grid whole.
  QFontMetrics metrics = fontMetrics();
  int width = 0;
  for (int c = 1; c <= kColumns; ++c) width += ColumnWidth(c, metrics);
  int line = metrics.height() + 8;
  SetPreferredSize(QSize(width + 4 * line, 11 * line));
}

CExtProps::~CExtProps() {
  if (pending_) {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    pending_->page = nullptr;
  }
  if (cursor_) QApplication::restoreOverrideCursor();
}

void CExtProps::SetupColumns() {
  std::vector<std::string> headers;
  std::string all = kHeaders;
  size_t start = 0;
  for (size_t comma; (comma = all.find(',', start)) != std::string::npos && headers.size() < kColumns;
       start = comma + 1)
    headers.push_back(all.substr(start, comma - start));
  grid_->SetColumns(headers, {ui::Grid::kProgress, ui::Grid::kText, ui::Grid::kIconText, ui::Grid::kTextRight,
                              ui::Grid::kTextRight, ui::Grid::kTextRight, ui::Grid::kTextRight, ui::Grid::kTextRight,
                              ui::Grid::kTextRight});
  for (int c = 1; c <= kColumns; ++c) grid_->setColumnWidth(c - 1, ColumnWidth(c, grid_->fontMetrics()));
}

void CExtProps::AddQuotaRow(const std::string& level, gv::GravonelBaseDbRec& record) {
  using R = gv::GravonelBaseDbRec;
  int row = grid_->rowCount() + 1;
  grid_->SetRowCount(row);
  unsigned p = console::UsedPercent(record);
  grid_->SetProgress(row, 1, static_cast<int>(p), Rgb(console::ThresholdColor(record, p)), console::PercentCaption(record));
  grid_->SetText(row, 2, level);
  if (record.IsAttributeSet(R::eNoFileOwner))
    grid_->SetIconText(row, 3, DefaultIcon(), kDefaultText);
  else
    grid_->SetIconText(row, 3, UserIcon(), record.GetFileOwner());
  grid_->SetText(row, 4, Bytes(&R::GetUsedQuotaW, record));
  grid_->SetText(row, 5, Bytes(&R::GetHighWaterMarkW, record));
  grid_->SetText(row, 6, Bytes(&R::GetPermQuotaW, record));
  grid_->SetText(row, 7, Bytes(&R::GetOverDraftW, record));
  grid_->SetText(row, 8, record.IsAttributeSet(R::eCompleteIORegardlessOfQuota) ? kEnabledText : kDisabledText);
  grid_->SetText(row, 9, record.IsAttributeSet(R::eDoNotEnforceQuota) ? kDisabledText : kEnabledText);
}

void CExtProps::OnCreate() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  cursor_ = true;
  auto* layout = new QVBoxLayout(this);
  text_ = Bind(kStaticId, new QLabel(this));
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid_ = Bind(kGridId, new ui::Grid(this));
  // The cells' interior is the window colour of the style (the palette's
  // base colour), which the grid draws by default.
  layout->addWidget(text_);
  layout->addWidget(grid_, 1);
  grid_->setUpdatesEnabled(false);
  grid_->SetRowCount(0);
  SetupColumns();

  // The look-up runs on a thread of the module with its own client.
  pending_ = std::make_shared<Pending>();
  pending_->page = this;
  std::shared_ptr<Pending> pending = pending_;
  std::string path = path_;
  bool started = RunModuleThread([pending, path] {
    QuotaLookupResult result = LookUpQuotaRows(path);
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->result = std::move(result);
    pending->done.notify_all();
    if (CExtProps* page = pending->page) {
      // The page takes the answer on the GUI thread; a page destroyed before
      // then drops the queued call with itself.
      QMetaObject::invokeMethod(
          page,
          [page, pending] {
            std::optional<QuotaLookupResult> answer;
            {
              std::lock_guard<std::mutex> lock(pending->mutex);
              if (!pending->page) return;
              pending->page = nullptr;
              answer = std::move(pending->result);
            }
            if (answer) page->Show(*answer);
          },
          Qt::QueuedConnection);
    }
  });
  if (!started) {
    QuotaLookupResult failed;
    failed.message = "Error: Insufficent Memory";
    pending_->page = nullptr;
    Show(failed);
    return;
  }

  // A short wait for a quick answer, so the page is shown filled.
  std::optional<QuotaLookupResult> answer;
  {
    std::unique_lock<std::mutex> lock(pending_->mutex);
    pending_->done.wait_for(lock, std::chrono::milliseconds(GraceMs()),
                            [this] { return pending_->result.has_value(); });
    if (pending_->result) {
      pending_->page = nullptr;  // a queued delivery finds nothing to do
      answer = std::move(pending_->result);
    }
  }
  if (answer) {
    Show(*answer);
    return;
  }
  text_->setText(QString::fromStdString("Object: " + path_));
  limit_ = new QTimer(this);
  limit_->setSingleShot(true);
  connect(limit_, &QTimer::timeout, this, &CExtProps::TimeOut);
  limit_->start(std::max(0, LimitMs() - GraceMs()));
}

void CExtProps::Show(const QuotaLookupResult& result) {
  if (finished_) return;
  text_->setText(QString::fromStdString(result.message));
  if (result.showGrid) {
    for (const QuotaRow& row : result.rows) {
      gv::GravonelBaseDbRec record = row.record;
      AddQuotaRow(row.level, record);
    }
    // The Object column widens to show every name whole; it never narrows.
    grid_->WidenColumnToContents(2);
    grid_->setVisible(true);
  } else {
    grid_->setVisible(false);
  }
  Finish();
}

void CExtProps::TimeOut() {
  if (finished_) return;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    pending_->page = nullptr;  // a late answer is dropped
  }
  char text[260] = "";
  GetErrorText(ERROR_SEM_TIMEOUT, text, sizeof text);
  text_->setText(QString::fromStdString("Object: " + path_ + "\n" + text));
  grid_->setVisible(false);
  Finish();
}

void CExtProps::Finish() {
  finished_ = true;
  if (limit_) limit_->stop();
  grid_->setUpdatesEnabled(true);
  grid_->viewport()->update();
  if (cursor_) {
    QApplication::restoreOverrideCursor();
    cursor_ = false;
  }
  emit finished();
}

}  // namespace shellext
