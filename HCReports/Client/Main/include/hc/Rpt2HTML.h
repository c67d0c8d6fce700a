// Rpt2HTML: turns a finished text report (the paged, fixed-width report file
// of the report formatter) into an HTML file beside it, named like the
// report with the extension "html". Two forms are read: columnar reports,
// whose rows are fields separated by "|" and become table cells under the
// column headings, and text reports, whose lines are copied one per table
// row. Report text is escaped, so names in a report never become markup.
//
// The copy is made either from the finished report file (GenerateHTML) or
// from the report's lines as the report writes them (BeginStream, the
// converter then tapping the report's OUTPUT, and EndStream once the report
// is closed), so the report is not read back; both give the same file.
//
// The HTML file is written under a temporary name and put in place only when
// the whole conversion succeeded; a failed conversion leaves no new HTML
// file. Failures are recorded in the engine's global error record and the
// operations return its message text (owned by the record); null means
// success.
//
// Not safe across threads: one converter belongs to one report run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hc/OUTPUT.h"

namespace hc {

class FilePager;

class Rpt2HTML : public OUTPUT::LineTap {
 public:
  // Report forms.
  enum : int32_t { kColumnar = 0, kText = 1 };

  static constexpr uint32_t kLineBufferSize = 2048;
  static constexpr int32_t kMaxColumnHeadings = 15;
  static constexpr int32_t kColumnHeadingSize = 81;
  static constexpr int32_t kMaxHeaderLines = 10;
  static constexpr int32_t kMaxFooterLines = 5;

  // Allocates the file pager and the line buffer; a failure is recorded
  // (-104) and reported again by GenerateHTML.
  Rpt2HTML();
  // Frees the pager and the buffer; an unfinished HTML file is removed.
  ~Rpt2HTML() override;

  Rpt2HTML(const Rpt2HTML&) = delete;
  Rpt2HTML& operator=(const Rpt2HTML&) = delete;

  // Writes the HTML copy of report pcReportStreamName (an engine path) in
  // form eRptType (kColumnar or kText). Returns null, or the error
  // message: the report cannot be read (-405), the HTML file cannot be made
  // or written (-405, -407), the HTML name is the report's own (-201), a
  // parse error (-50). The static form records code -101 for a null
  // converter.
  const char* GenerateHTML(const char* pcReportStreamName, int32_t eRptType);
  static const char* GenerateHTML(Rpt2HTML* pclConverter, const char* pcReportStreamName,
                                  int32_t eRptType);

  // Starts the HTML copy of report pcReportStreamName (an engine path) in
  // form eRptType before the report is written: the copy's file is made
  // (under a temporary name) and takes the report's lines through Line.
  // Null, or the error message of GenerateHTML's checks (nothing is left
  // behind then).
  const char* BeginStream(const char* pcReportStreamName, int32_t eRptType);
  // One line of the report, without its line end (OUTPUT::LineTap).
  void Line(const char* pcText, size_t uiLength) override;
  // The report has ended: finishes the copy and puts it in place. Null, or
  // the error message as GenerateHTML gives it.
  const char* EndStream();
  // The report and form a stream was begun for.
  const std::string& StreamReportName() const { return _strStreamReport; }
  int32_t StreamType() const { return _eRptType; }

 private:
  // Where the parse stands between two lines of the report.
  enum class state {
    first_line,      // text form: the first line must be a form feed
    body,            // columnar rows, page breaks and the footer sentinel
    user_header,     // after the first form feed: a user header, or line 0
    skip_user,       // inside a user header
    header_line0,    // the header line with the creation time and page
    header_columnar, // header lines up to the first line with a "|"
    header_text,     // header lines up to the dashes line
    headings,        // column headings up to the dashes line
    skip_margin,     // a later page's margin lines
    skip_header,     // a later page's header up to its dashes line
    footer,          // every line after the footer sentinel
    text_body,       // text form: one row per line
    stopped,         // a failure ended the parse
  };

  // The checks and the temporary HTML file GenerateHTML and BeginStream
  // share; writes the form's opening text. Null or the error message.
  const char* OpenCopy(const char* pcReportStreamName, int32_t eRptType);
  // The end of the report: what the form writes when its lines run out.
  void EndOfReport();
  // Flushes, closes and puts the copy in place (or removes it after a
  // failure). Null or the error message.
  const char* CloseCopy();

  // One line of the report file without its line end, however long. False
  // at the end of the report or on a read failure (_bFailed then set).
  bool ReadLine(std::string* pstrLine);

  void HeaderLine0(const std::string& strLine);
  void ColumnHeadingsLine(const std::string& strLine);
  // The table under a columnar report's header, its headings yet to come.
  void OpenColumnTable();
  void WriteColumnHeadings();
  int32_t WriteRow(const std::string& strLine);
  void AppendHeader(const std::string& strLine);
  void AppendFooter(const std::string& strLine);
  // Writes strLine as one line unless *piWritten reached iMaximum (then the
  // line is ignored with a trace line naming pcWhat).
  void AppendLimited(const char* pcFunction, const std::string& strLine, int32_t* piWritten,
                     int32_t iMaximum, const char* pcWhat);

  // Closes the HTML copy's folder, when open.
  void CloseHTMLFolder();
  // Writes pcText as it stands, or escaped.
  void Put(const char* pcText);
  void PutEscaped(const std::string& strText);
  int32_t Fail(int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity, int iWithErrno,
               const char* pcFormat, ...) __attribute__((format(printf, 7, 8)));
  // A parse failure: kept, and recorded in the error record when the copy
  // is closed (a report being written must not see it before).
  void FailParse(int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
                 const char* pcFormat, ...) __attribute__((format(printf, 6, 7)));

  int32_t _eRptType;
  FILE* _pfHTMLStream;
  std::vector<char> _vcStreamBuffer;  // the HTML stream's buffer, larger than stdio's
  std::string _strRow;                 // a row or escaped text being put together
  bool _bFirstPage;
  FilePager* _pclFilePager;
  char* _pcLineBuffer;
  char _aacReportColumnHeadings[kMaxColumnHeadings][kColumnHeadingSize];
  int32_t _iLeftMarginColumn;
  int32_t _iHeaderLines;
  int32_t _iFooterLines;
  int32_t _iColumnHeadings;
  int32_t _iRows;
  bool _bTableOpen;
  bool _bFailed;
  state _eState = state::body;
  int32_t _iMarginLeft = 0;  // margin lines of a later page still to skip
  // A parse failure waiting to be recorded.
  bool _bParseFailed = false;
  int _iFailLine = 0;
  const char* _pcFailFunction = "";
  int32_t _iFailCode = 0;
  int32_t _iFailSeverity = 0;
  std::string _strFailText;
  std::string _strLine;      // the line being handled
  int _iHTMLFolder = -1;     // the HTML copy's folder while it is written
  std::string _strTempName;  // name in that folder of the copy being written
  std::string _strHTMLName;  // the copy's engine path and name in its folder
  std::string _strHTMLBase;
  std::string _strStreamReport;  // the report a stream was begun for
};

}  // namespace hc
