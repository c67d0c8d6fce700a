// The usage reports' text forms: the Summary text and the comma-delimited
// file of the rows a report window shows, the Detail text that fetches every
// record again in full from the servers, the Save As extension rule, the
// private temporary print file and the printing of a Summary text through a
// Qt printer (a real printer or a PDF file).
//
// Rows are handed in with their kind (entry, total, separator); total and
// separator rows are never written. Nothing here touches a widget: the file
// writers may run on any thread; PrintReportFile runs on the GUI thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleHelpers.h"

class QPrinter;

namespace gv {
class GravonelBaseDbRec;
class GravonelDbRec;
}  // namespace gv

namespace gvmgr {

// What a report row is. Carried beside the entry, never inside its texts.
enum class ReportRowKind { kEntry = 0, kTotal = 1, kSeparator = 2 };

// One list row as shown: its entry (owned by the document) and its kind.
struct ReportRow {
  const ReportRecordEntry* entry = nullptr;
  ReportRowKind kind = ReportRowKind::kEntry;
};

// Order of the object and owner fields in every file: object first in the
// Usage by Object window, owner first in the Usage by User window.
enum class ReportOrder { kObjectFirst = 0, kOwnerFirst = 1 };

// The owner text of saved reports: "Default" for the general entry, else
// the record's owner.
std::string ReportOwnerText(const gv::GravonelBaseDbRec& record);

// The byte text of saved reports: the decimal digits, no separators, no unit.
std::string ReportByteText(uint64_t value);

// Writes lines 1-8 of a record (the Summary lines without the four empty
// lines that follow) to file in CR LF form.
void WriteRecordLines(std::FILE* file, const gv::GravonelBaseDbRec& record, ReportOrder order);

// Writes the Summary text of rows to path (created or emptied). Returns
// false and sets *error (when given) to the system's text when the file
// cannot be created or written; a partly written file is removed.
bool WriteSummaryFile(const std::string& path, const std::vector<ReportRow>& rows, ReportOrder order,
                      std::string* error = nullptr);

// Writes the comma-delimited file of rows to path. Every field is quoted; a
// double quote inside a field is doubled. Errors as WriteSummaryFile.
bool WriteCommaDelimitedFile(const std::string& path, const std::vector<ReportRow>& rows, ReportOrder order,
                             std::string* error = nullptr);

// Writes one record's Detail lines (eight record lines, five thresholds and
// their actions) to file. Returns 1.
int WriteDetailRecord(std::FILE* file, const gv::GravonelDbRec& record, bool objectFirst);

// A place in line for writing one report file. Taken when a save is asked
// for; the writer waits for its turn before it creates the file, so saves to
// one file (a Detail run still writing and a later save) are written whole,
// one after another, in the order they were asked for. Releasing (or
// destroying) a place lets the next one go, whether or not it waited.
class ReportFileTurn {
 public:
  explicit ReportFileTurn(const std::string& path);
  ~ReportFileTurn();
  ReportFileTurn(const ReportFileTurn&) = delete;
  ReportFileTurn& operator=(const ReportFileTurn&) = delete;
  void Wait();
  void Release();

 private:
  struct Line;
  std::shared_ptr<Line> line_;
  uint64_t ticket_ = 0;
  bool released_ = false;
};

// The parameters of one Detail run, copied for the run alone.
struct DetailRunParams {
  std::string computers;  // one name, or the computer list ("a;b;")
  std::string object;     // empty unless an object report
  std::string path;       // the file to write
  ReportOrder order = ReportOrder::kObjectFirst;
  // The run's place in line for its file, taken when the save was asked for
  // (the run takes one itself when none is given).
  std::shared_ptr<ReportFileTurn> turn;
};

// Runs a Detail report on the calling thread (a worker). Returns the text of
// every failure message the run met, in order ("" when none); the caller
// shows them on the GUI thread. A file that cannot be created gives its
// system text as a message.
std::vector<std::string> RunDetailReport(const DetailRunParams& params);

// Save As extension rule: ext is "txt" or "csv". A path whose extension
// differs (ignoring case) gets ext appended: after a final ".", the bare
// text; else "." and ext ("csv" as ".CSV").
std::string FixReportExtension(const std::string& path, const std::string& ext);

// Creates a new empty file only the user can read, in the temporary folder
// (TMPDIR, else /tmp), named "Rep" and a unique suffix. Returns its path, or
// "" (with *error set) when none could be made.
std::string MakePrintFile(std::string* error = nullptr);

// Prints the text file at path on printer, lines clipped to the left margin
// of half an inch and the given right margin (in inches), tabs expanded,
// lines per page = (page height - one inch) / line height. No page is begun
// when nothing is left to print. Returns the number of pages printed, or -1
// when the file cannot be read or the printer cannot start.
int PrintReportFile(QPrinter& printer, const std::string& path, double rightMarginInches);

}  // namespace gvmgr
