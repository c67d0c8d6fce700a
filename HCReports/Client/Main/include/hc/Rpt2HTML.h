// Rpt2HTML: turns a finished text report (the paged, fixed-width report file
// of the report formatter) into an HTML file beside it, named like the
// report with the extension "html". Two forms are read: columnar reports,
// whose rows are fields separated by "|" and become table cells under the
// column headings, and text reports, whose lines are copied one per table
// row. Report text is escaped, so names in a report never become markup.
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

namespace hc {

class FilePager;

class Rpt2HTML {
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
  ~Rpt2HTML();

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

 private:
  // One line of the report without its line end, however long; empty lines
  // are skipped when bSkipEmpty. False at the end of the report or on a
  // read failure (_bFailed then set).
  bool ReadLine(std::string* pstrLine, bool bSkipEmpty);
  // Makes the line read last the next line again.
  void PutBack();

  int32_t ParseReportStreamColumnar();
  int32_t ParseReportStreamText();
  int32_t ReadHeader();
  int32_t SkipHeader();
  int32_t ReadHeaderColumnar();
  int32_t ReadHeaderText();
  int32_t ParseReportColumnHeadings();
  int32_t ReadFooter();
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
  long _lLastLineStart;
  int _iHTMLFolder = -1;     // the HTML copy's folder while it is written
  std::string _strTempName;  // name in that folder of the copy being written
};

}  // namespace hc
