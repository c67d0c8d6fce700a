// The shared part of the usage report views: columns, rows, Save As, the
// Detail runs and Print.
#include "ReportList.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPrintDialog>
#include <QPrinter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <system_error>

#include "GVMgrApp.h"
#include "Resources.h"
#include "ViewStrings.h"
#include "ui/Profile.h"
#include "ui/Prompt.h"

namespace gvmgr {
namespace {

// Fills a usage report's list once, then saves or prints what it shows. OnInitialUpdate takes
// rows_ from the derived view and stores each row's index in its list item under kRowRole, so
// RowAt can lead from an item back to its entry and kind. Summary and comma-delimited saves, and
// printing, write ShownRows on the calling thread, while a Detail save runs on a worker thread
// counted in running_ under runMutex_. OnDestroy waits for those workers before it stores the
// column widths.
constexpr int kRowRole = Qt::UserRole + 1;

// Shows the wait cursor until the scope ends.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

void ShowFileError(const std::string& path, const std::string& error) { ui::MessageBox(path + "\n" + error); }

// Hands texts met by a worker to the interface thread, which shows them
// after the worker is done with them; the window may be gone by then.
void ShowOnInterfaceThread(std::vector<std::string> texts) {
  if (texts.empty()) return;
  // The call is queued on the application object rather than the view, so it can still be
  // delivered after the view is destroyed. The texts move into the lambda, which refers to nothing
  // of the worker's. Without an application object the texts are dropped.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [texts = std::move(texts)] {
        for (const std::string& text : texts) ui::MessageBox(text);
      },
      Qt::QueuedConnection);
}

}  // namespace

// The positions matter: OnReportSaveAs turns index 0, 1 or 2 into the ReportFilter value 1, 2 or
// 3, so a new order here must be matched in the enum.
const char* const kReportFilters[3] = {"Detail Report (*.txt)", "Summary Report(*.txt)",
                                       "Summary Comma Delimited (*.csv)"};

CReportList::CReportList(ui::Document* document, QWidget* parent, const ReportListStyle& style)
    : ui::View(document, parent), style_(style) {
  EnsureViewStrings();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QTreeWidget(this);
  list_->setObjectName("reportList");
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // No edit of a row's text is ever kept, so none is begun.
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The list keeps the order BuildRows gave. Files and prints follow the list order, and total and
  // separator rows would lose their places if a header click could sort.
  list_->setSortingEnabled(false);
  list_->header()->setSectionsClickable(false);
  list_->header()->setStretchLastSection(false);
  list_->setIconSize(QSize(16, 16));
  setFocusProxy(list_);
  layout->addWidget(list_);

  OnCommand(ID_SAVE_AS, [this] { OnReportSaveAs(); });
  OnCommand(ID_FILE_PRINT, [this] { OnReportPrint(); });
}

// OnDestroy may already have run, in which case destroyed_ makes this call do nothing. list_ is a
// child widget that QWidget deletes only later, so its widths can still be read here.
CReportList::~CReportList() { OnDestroy(); }

int CReportList::BaseWidth() const {
  return QFontMetrics(list_->font()).horizontalAdvance(QStringLiteral("1234567890")) + 15;
}

void CReportList::BuildColumns() {
  list_->clear();
  list_->setColumnCount(kColumns);
  QStringList titles;
  for (int i = 0; i < kColumns; ++i) titles << QString::fromUtf8(style_.columns[i].title);
  list_->setHeaderLabels(titles);
  // If the ten digits measure 70 pixels the base is 85, and a column with baseWidths 2 is 170 wide
  // by default.
  const int base = BaseWidth();
  for (int i = 0; i < kColumns; ++i) {
    const ReportColumn& column = style_.columns[i];
    int width = ui::Profile::GetInt(style_.section, column.key, column.baseWidths * base);
    if (width < 0) width = column.baseWidths * base;
    list_->setColumnWidth(i, width);
    list_->headerItem()->setTextAlignment(i, (column.alignRight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  }
}

void CReportList::OnInitialUpdate() {
  if (filled_) return;
  images_ = MakeImages();
  // A wrong image count is only reported. The list is filled all the same, and a row whose image
  // index is out of range gets no icon.
  if (style_.expectedImages > 0 && static_cast<int>(images_.size()) != style_.expectedImages)
    ui::MessageBox(Str(IDS_IMAGE_LIST_FAILED));
  BuildColumns();
  // rows_ must stay unchanged once the items are built, since they hold indexes into it and RowAt
  // returns pointers into it.
  rows_ = BuildRows();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows_.size()));
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ReportListRow& row = rows_[i];
    auto* item = new QTreeWidgetItem();
    for (int c = 0; c < kColumns; ++c) {
      item->setText(c, QString::fromUtf8(row.texts[c].c_str()));
      if (style_.columns[c].alignRight) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }
    item->setData(0, kRowRole, static_cast<qulonglong>(i));
    if (row.image >= 0 && row.image < static_cast<int>(images_.size())) item->setIcon(0, images_[row.image]);
    items.push_back(item);
  }
  list_->addTopLevelItems(items);
  filled_ = true;
}

void CReportList::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  WaitForDetailRuns();
  // A run lowers running_ before its thread has fully ended and still uses runMutex_ and runDone_
  // at that point, so the threads are joined as well. A std::thread destroyed while joinable would
  // end the program.
  for (std::thread& run : runs_)
    if (run.joinable()) run.join();
  runs_.clear();
  // A list that was never filled has no report columns, and writing its widths would overwrite the
  // ones the profile holds.
  if (!filled_) return;
  for (int i = 0; i < kColumns; ++i)
    ui::Profile::WriteInt(style_.section, style_.columns[i].key, list_->columnWidth(i));
}

// ---- rows ----

int CReportList::RowCount() const { return list_->topLevelItemCount(); }

const ReportListRow* CReportList::RowAt(int row) const {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (!item) return nullptr;
  const qulonglong index = item->data(0, kRowRole).toULongLong();
  return index < rows_.size() ? &rows_[index] : nullptr;
}

std::string CReportList::RowText(int row, int column) const {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  return item ? item->text(column).toStdString() : std::string();
}

int CReportList::RowImage(int row) const {
  const ReportListRow* shown = RowAt(row);
  return shown ? shown->image : -1;
}

ReportRowKind CReportList::RowKind(int row) const {
  const ReportListRow* shown = RowAt(row);
  return shown ? shown->report.kind : ReportRowKind::kEntry;
}

std::vector<ReportRow> CReportList::ShownRows() const {
  std::vector<ReportRow> out;
  for (int i = 0; i < RowCount(); ++i)
    if (const ReportListRow* shown = RowAt(i)) out.push_back(shown->report);
  return out;
}

// ---- saving ----

bool CReportList::WriteSummary(const std::string& path) {
  std::string error;
  if (WriteSummaryFile(path, ShownRows(), style_.order, &error)) return true;
  ShowFileError(path, error);
  return false;
}

bool CReportList::WriteCommaDelimited(const std::string& path) {
  std::string error;
  if (WriteCommaDelimitedFile(path, ShownRows(), style_.order, &error)) return true;
  ShowFileError(path, error);
  return false;
}

bool CReportList::DetailRunning() const {
  std::lock_guard<std::mutex> lock(runMutex_);
  return running_ > 0;
}

void CReportList::WaitForDetailRuns() {
  std::unique_lock<std::mutex> lock(runMutex_);
  runDone_.wait(lock, [this] { return running_ == 0; });
}

bool CReportList::StartDetailRun(const std::string& path) {
  DetailRunParams params;
  // The scope is read here on the calling thread; the worker then uses its own copy of params and
  // not the document.
  DetailScope(&params.computers, &params.object);
  params.path = path;
  params.order = style_.order;
  // The place in line is taken now, so a later save to this file waits for
  // this run even when the run's thread has not started yet.
  params.turn = std::make_shared<ReportFileTurn>(path);
  {
    // Counted before the thread exists, so a wait that starts right after this call sees the run,
    // and a quick worker cannot take the count below zero.
    std::lock_guard<std::mutex> lock(runMutex_);
    ++running_;
  }
  try {
    runs_.emplace_back([this, params] {
      ShowOnInterfaceThread(RunDetailReport(params));
      // The lock is taken only after the report has run and its messages are queued, so
      // DetailRunning is not held up meanwhile, and a waiter wakes with the messages already
      // posted.
      std::lock_guard<std::mutex> lock(runMutex_);
      --running_;
      runDone_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread took over the run, so its count is given back here; otherwise WaitForDetailRuns,
    // and with it closing the window, would block forever.
    std::lock_guard<std::mutex> lock(runMutex_);
    --running_;
    runDone_.notify_all();
    return false;
  }
  return true;
}

bool CReportList::SaveAs(const std::string& path, ReportFilter filter) {
  switch (filter) {
    case ReportFilter::kDetail:
      return StartDetailRun(FixReportExtension(path, "txt"));
    case ReportFilter::kSummary:
      return WriteSummary(FixReportExtension(path, "txt"));
    case ReportFilter::kCommaDelimited:
      return WriteCommaDelimited(FixReportExtension(path, "csv"));
  }
  return false;
}

void CReportList::OnReportSaveAs() {
  QFileDialog dialog(this, QStringLiteral("Save As"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  QStringList filters;
  for (const char* filter : kReportFilters) filters << QString::fromUtf8(filter);
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(filters[0]);
  if (ui::RunModal(dialog) != ui::IDOK) return;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen[0].isEmpty()) return;
  const int index = static_cast<int>(filters.indexOf(dialog.selectedNameFilter()));
  if (index < 0) return;
  WaitCursor wait;
  SaveAs(chosen[0].toStdString(), static_cast<ReportFilter>(index + 1));
}

// ---- printing ----

void CReportList::OnReportPrint() {
  // Stays -1 when the dialog is cancelled or a step fails, so the page count of an earlier print
  // is not reported again.
  lastPrintPages_ = -1;
  std::string error;
  // A private file of its own, never a name another user could predict.
  const std::string path = MakePrintFile(&error);
  if (path.empty()) {
    ui::MessageBox("Unable to create a temporary file for printing.\n" + error);
    return;
  }
  if (!WriteSummary(path)) {
    std::remove(path.c_str());
    return;
  }
  {
    // The console's printer, as Print Setup left it; a list without the
    // console around it prints on a printer of its own.
    std::unique_ptr<QPrinter> own;
    QPrinter* printer = TheApp() ? TheApp()->Printer() : (own = std::make_unique<QPrinter>()).get();
    QPrintDialog dialog(printer, this);
    // PrintReportFile is given no selection or page range, so the dialog does not offer them.
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    if (ui::RunModal(dialog) == ui::IDOK) {
      WaitCursor wait;
      lastPrintPages_ = PrintReportFile(*printer, path, style_.rightMarginInches);
      if (lastPrintPages_ < 0) ui::MessageBox("The report could not be printed.");
    }
  }
  std::remove(path.c_str());
}

}  // namespace gvmgr
