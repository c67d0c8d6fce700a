// What the two usage report views share: one list of eight columns built
// from a column table (widths kept in the user profile), filled once from
// the document's rows (each row carries its kind beside its entry), and the
// commands Save As (Detail, Summary or comma-delimited) and Print.
//
// A Detail save runs on a worker thread with its own copy of the computer
// text, object text and path. The worker never shows anything itself: the
// texts of its failures are handed to the interface thread, which shows
// them. Closing the window waits until every Detail run it started has
// ended, then keeps the column widths.
//
// The Save As dialog (a QFileDialog) and the print dialog (a QPrintDialog)
// run through ui::RunModal, so a test answers them like any modal dialog.
// Interface thread only, but for the Detail workers.
#pragma once

#include <QIcon>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReportFiles.h"
#include "ui/DocView.h"

class QTreeWidget;

namespace gvmgr {

// One column of a report list: its title, its key in the profile section,
// its default width in base widths and its alignment.
struct ReportColumn {
  const char* title;
  const char* key;
  int baseWidths;
  bool alignRight;
};

// What sets one report window apart from the other.
struct ReportListStyle {
  const char* section = "";               // profile section of the widths
  const ReportColumn* columns = nullptr;  // kColumns entries
  ReportOrder order = ReportOrder::kObjectFirst;
  double rightMarginInches = 0.5;  // printed right margin
  int expectedImages = 0;          // >0: fewer or more images is reported
};

// A row as the list shows it: the row for the files, its column texts and
// its image (-1: none).
struct ReportListRow {
  ReportRow report;
  std::string texts[8];
  int image = -1;
};

// The rows of a report document in list order (sorted once with compare)
// with their texts (a texts type with columns[8] and image).
template <class Row, class Texts>
std::vector<ReportListRow> ListRowsOf(const std::vector<std::unique_ptr<Row>>& rows,
                                      int (*compare)(const Row*, const Row*, long), Texts (*textsOf)(const Row&)) {
  std::vector<const Row*> order;
  order.reserve(rows.size());
  for (const auto& row : rows) order.push_back(row.get());
  std::stable_sort(order.begin(), order.end(), [compare](const Row* a, const Row* b) { return compare(a, b, 0) < 0; });
  std::vector<ReportListRow> out(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const Texts texts = textsOf(*order[i]);
    out[i].report = ReportRow{&order[i]->entry, order[i]->kind};
    for (int c = 0; c < 8; ++c) out[i].texts[c] = texts.columns[c];
    out[i].image = texts.image;
  }
  return out;
}

// A list sort callback made of a row order: <0, 0 or >0 as a sorts before,
// with or after b.
template <class Row, bool (*Less)(const Row&, const Row&)>
int CompareByOrder(const Row* a, const Row* b) {
  if (Less(*a, *b)) return -1;
  if (Less(*b, *a)) return 1;
  return 0;
}

// The Save As filters, in the dialog's order.
enum class ReportFilter { kDetail = 1, kSummary = 2, kCommaDelimited = 3 };
extern const char* const kReportFilters[3];

class CReportList : public ui::View {
  Q_OBJECT
 public:
  static constexpr int kColumns = 8;

  CReportList(ui::Document* document, QWidget* parent, const ReportListStyle& style);
  ~CReportList() override;

  // Builds the columns and fills the rows once.
  void OnInitialUpdate() override;
  // Waits for the Detail runs, then writes the column widths (once).
  void OnDestroy();

  // Commands.
  void OnReportSaveAs();
  void OnReportPrint();

  // Writes the rows shown, in the order shown. False after the file's
  // error was shown.
  bool WriteSummary(const std::string& path);
  bool WriteCommaDelimited(const std::string& path);
  // Writes the file of a Save As filter (a Detail save starts its run).
  bool SaveAs(const std::string& path, ReportFilter filter);
  // Starts a Detail run writing path; false when its thread could not start.
  bool StartDetailRun(const std::string& path);
  // True while a Detail run of this window is writing.
  bool DetailRunning() const;
  // Blocks until no Detail run of this window is writing.
  void WaitForDetailRuns();
  // Pages the last Print command printed (-1: none printed).
  int LastPrintPages() const { return lastPrintPages_; }

  // The list and its rows as shown.
  QTreeWidget* List() const { return list_; }
  int RowCount() const;
  std::string RowText(int row, int column) const;
  int RowImage(int row) const;
  ReportRowKind RowKind(int row) const;
  // The width of "1234567890" in the list's font, plus 15.
  int BaseWidth() const;
  const ReportListStyle& Style() const { return style_; }

 protected:
  // The document's rows in the order to show.
  virtual std::vector<ReportListRow> BuildRows() = 0;
  // The images of the rows, by index.
  virtual std::vector<QIcon> MakeImages() const = 0;
  // What a Detail run fetches: the computer (or the computer list) and the
  // object (empty unless an object report).
  virtual void DetailScope(std::string* computers, std::string* object) const = 0;

 private:
  void BuildColumns();
  // The rows shown, from the first list row to the last.
  std::vector<ReportRow> ShownRows() const;
  const ReportListRow* RowAt(int row) const;

  ReportListStyle style_;
  QTreeWidget* list_ = nullptr;
  std::vector<ReportListRow> rows_;
  std::vector<QIcon> images_;
  bool filled_ = false;
  bool destroyed_ = false;
  int lastPrintPages_ = -1;

  // The completion state of the Detail runs.
  mutable std::mutex runMutex_;
  std::condition_variable runDone_;
  int running_ = 0;
  std::vector<std::thread> runs_;
};

// A report view over a document type Doc (rows, computerText, objectText):
// its rows sorted once with compare, shown with the texts of textsOf.
template <class Doc, class Row, class Texts>
class CReportListOf : public CReportList {
 public:
  using Compare = int (*)(const Row*, const Row*, long);
  using TextsOf = Texts (*)(const Row&);
  CReportListOf(ui::Document* document, QWidget* parent, const ReportListStyle& style, Compare compare, TextsOf textsOf)
      : CReportList(document, parent, style), compare_(compare), textsOf_(textsOf) {}
  Doc* ReportDoc() const { return dynamic_cast<Doc*>(GetDocument()); }

 protected:
  std::vector<ReportListRow> BuildRows() override {
    Doc* doc = ReportDoc();
    return doc ? ListRowsOf(doc->rows, compare_, textsOf_) : std::vector<ReportListRow>();
  }
  void DetailScope(std::string* computers, std::string* object) const override {
    if (Doc* doc = ReportDoc()) {
      *computers = doc->computerText;
      *object = doc->objectText;
    }
  }

 private:
  Compare compare_;
  TextsOf textsOf_;
};

}  // namespace gvmgr
