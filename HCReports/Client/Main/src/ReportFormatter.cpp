// The report formatter: pages, header lines, output files and their names.
#include "hc/ReportFormatter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <new>
#include <string_view>

#include "hc/AutoMailList.h"
#include "hc/DBMS.h"
#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/OUTPUT.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/ReportFolder.h"
#include "hc/Rpt2HTML.h"
#include "hc/SecurityId.h"
#include "hc/list_mgr.h"
#include "hc/kstructure_mgr.h"
#include "nt/Clock.h"

namespace hc {

namespace {

constexpr char kMissingExport[] = "REPFMT - Missing export file name";

// Callers pass an error text through here before they reset the error record it was read from, so
// keep that order when adding a failure path.
const char* Static(const char* pcText) { return SetStaticMessage(pcText); }

// Length of a fixed text field: up to its terminator or its size.
size_t FieldLength(const char* pc, size_t uiSize) { return strnlen(pc, uiSize); }

// Length of the valid UTF-8 sequence at pc (at most n bytes left), or 0.
size_t Utf8Length(const unsigned char* pc, size_t n) {
  unsigned char c = pc[0];
  size_t len;
  if (c < 0x80) return 1;
  // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only spell ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) len = 3;
  else if (c >= 0xF0 && c <= 0xF4) len = 4;
  else return 0;
  // A sequence cut short by the end of the text counts as invalid, which also keeps the loop below
  // from reading past it.
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((pc[i] & 0xC0) != 0x80) return 0;
  }
  // After 0xE0 a second byte below 0xA0 is an overlong form; after 0xED one from 0xA0 up would
  // encode a UTF-16 surrogate.
  if (len == 3 && ((c == 0xE0 && pc[1] < 0xA0) || (c == 0xED && pc[1] >= 0xA0))) return 0;
  // After 0xF0 a second byte below 0x90 is overlong, and after 0xF4 one from 0x90 up lies beyond
  // U+10FFFF.
  if (len == 4 && ((c == 0xF0 && pc[1] < 0x90) || (c == 0xF4 && pc[1] >= 0x90))) return 0;
  return len;
}

// Which bytes CleanText copies as they are: printable ASCII, less "|" with
// bBar and the marker characters "-", "_" and "=" with bMarkers. One table
// per combination, indexed by bBar + 2 * bMarkers.
struct PlainBytes {
  // Indexed by the unsigned byte value. The entry for 0 stays false, and the scan in CleanedText
  // relies on that to stop at the terminator.
  bool ok[256];
};

// Entries outside 0x20 to 0x7E keep the false of the value initialisation, so control characters,
// DEL and bytes from 0x80 up go through the slow path of CleanText.
constexpr PlainBytes MakePlainBytes(bool bBar, bool bMarkers) {
  PlainBytes t{};
  for (int c = 0x20; c < 0x7F; ++c) {
    t.ok[c] = !(bBar && c == '|') && !(bMarkers && (c == '-' || c == '_' || c == '='));
  }
  return t;
}

// The order has to follow the index formula: bBar alone is 1, bMarkers alone is 2, both together
// are 3.
constexpr PlainBytes kPlainBytes[4] = {MakePlainBytes(false, false), MakePlainBytes(true, false),
                                       MakePlainBytes(false, true), MakePlainBytes(true, true)};

// Control characters and invalid UTF-8 become "?"; "|" becomes "!" when
// bBar is set.
std::string CleanText(const char* pcText, bool bBar, bool bMarkers) {
  std::string out;
  // A null text yields an empty string, so callers need no check of their own.
  if (pcText == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(pcText);
  const bool* plain = kPlainBytes[(bBar ? 1 : 0) + (bMarkers ? 2 : 0)].ok;
  size_t n = std::strlen(pcText);
  // Most texts are printable ASCII with nothing to change: copied whole.
  size_t uiPlain = 0;
  while (uiPlain < n && plain[p[uiPlain]]) ++uiPlain;
  if (uiPlain == n) return std::string(pcText, n);
  // Replacements are one byte for one; only the dots put into marker runs add length. They come at
  // the 10th, 19th, 28th marker and so on, so an extra eighth covers them.
  out.reserve(n + n / 8);
  out.assign(pcText, uiPlain);  // no marker among them: no run is open
  char cRun = 0;
  int iRun = 0;
  for (size_t i = uiPlain; i < n;) {
    // A run of bytes copied as they are goes in one piece; it ends any run
    // of markers, as any other character does.
    size_t uiRun = i;
    while (uiRun < n && plain[p[uiRun]]) ++uiRun;
    if (uiRun > i) {
      out.append(pcText + i, uiRun - i);
      cRun = 0;
      iRun = 0;
      i = uiRun;
      if (i == n) break;
    }
    size_t len = Utf8Length(p + i, n - i);
    // Just one byte is given up for an invalid sequence and the next is judged afresh: 0xE2
    // followed by "(" becomes "?(".
    if (len == 0) {
      out += '?';
      cRun = 0;
      iRun = 0;
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(pcText + i, len);
      cRun = 0;
      iRun = 0;
      i += len;
      continue;
    }
    // What reaches this point is a single ASCII byte that the table refused: a control character,
    // DEL, a "|" under bBar or a marker under bMarkers.
    char c = pcText[i++];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (bBar && c == '|') c = '!';
    if (bMarkers && (c == '-' || c == '_' || c == '=')) {
      // The run counts equal markers only; "-=-=" keeps restarting at 1.
      iRun = c == cRun ? iRun + 1 : 1;
      cRun = c;
      // Twelve hyphens come out as nine, a dot and three more. The count restarts at 1 because the
      // marker that triggered the dot is still written after it, so the output holds at most nine
      // in a row.
      if (iRun == 10) {  // a tenth in a row would read as a report marker
        out += '.';
        iRun = 1;
      }
    } else {
      cRun = 0;
      iRun = 0;
    }
    out += c;
  }
  return out;
}

// pcText as CleanText makes it: pcText itself when CleanText would change
// nothing (most report lines), else the cleaned text, kept in rstrScratch.
const char* CleanedText(const char* pcText, bool bBar, bool bMarkers, std::string& rstrScratch) {
  if (pcText == nullptr) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(pcText);
  const bool* plain = kPlainBytes[(bBar ? 1 : 0) + (bMarkers ? 2 : 0)].ok;
  while (plain[*p]) ++p;  // the terminator is not plain
  // The pointer returned is either the argument or the scratch string's buffer, so it is good only
  // while both are alive and the scratch is unchanged.
  if (*p == '\0') return pcText;
  rstrScratch = CleanText(pcText, bBar, bMarkers);
  return rstrScratch.c_str();
}

// The field may fill its whole size without a terminator. Header lines are padded with blanks,
// which must not reach the report.
std::string RightTrimmed(const char* pc, size_t uiSize) {
  std::string s(pc, FieldLength(pc, uiSize));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Only dots after the last separator count: "a.b\list" has none in its file name, "a\list.txt" has
// one. open_report uses this to decide whether to add an extension.
bool HasDotInFileName(const char* pcPath) {
  const char* pcName = pcPath;
  for (const char* p = pcPath; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ']' || *p == ':') pcName = p + 1;
  }
  return std::strchr(pcName, '.') != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- records

report_output::report_output() : mail_flag(0), to_list{}, text(nullptr), csv(nullptr), html(nullptr) {}

// The record owns its three outputs. The formatter's _pclText and _pclCsv merely point at them, so
// they dangle once the record is deleted.
report_output::~report_output() {
  delete text;
  delete csv;
  delete html;
}

// Installed on the output list by set_lists. It receives the address of the element pointer and
// clears it after the delete, so a second call on the same slot does nothing.
void report_output_deleter(void** ppv) {
  if (ppv == nullptr) return;
  delete static_cast<report_output*>(*ppv);
  *ppv = nullptr;
}

automail_record::automail_record() : owner{}, output(nullptr) {}

// The output goes with the record, though the formatter may still be writing to it through
// _pclText.
automail_record::~automail_record() { delete output; }

// The counterpart of report_output_deleter for the automatic-mail list, with the same clearing of
// the slot.
void automail_record_deleter(void** ppv) {
  if (ppv == nullptr) return;
  delete static_cast<automail_record*>(*ppv);
  *ppv = nullptr;
}

// ---------------------------------------------------------------- totals

report_totals::report_totals(const char* const* ppcLabels) : _iUsed(0) {
  for (int32_t i = 0; i < kSlots; ++i) {
    _aclSlots[i].label = nullptr;
  }
  if (ppcLabels != nullptr) {
    // The label array ends at a null pointer; labels past kSlots are ignored. _iUsed then bounds
    // the slots that the other methods accept.
    while (_iUsed < kSlots && ppcLabels[_iUsed] != nullptr) {
      // The pointer is kept, not the text, so the label strings must outlive this object.
      _aclSlots[_iUsed].label = ppcLabels[_iUsed];
      ++_iUsed;
    }
  }
  reset(0);
}

// Puts the slots back to plain sums starting at ullStart, and drops suffixes and value texts as
// well. Labels and the number of used slots stay.
void report_totals::reset(uint64_t ullStart) {
  for (auto& s : _aclSlots) {
    s.counter = ullStart;
    s.kind = kSum;
    s.divisor = 0;
    s.suffix.clear();
    s.value_text.clear();
  }
}

void report_totals::add(int32_t iSlot, uint64_t ullValue) {
  if (iSlot < 0 || iSlot >= _iUsed) return;
  _aclSlots[iSlot].counter += ullValue;
  // Adding turns the slot back into a sum, so average() has to be called after the last add().
  _aclSlots[iSlot].kind = kSum;
}

// Keeps the larger of the stored counter and ullValue, so the start value given to reset() acts as
// a floor.
void report_totals::max(int32_t iSlot, uint64_t ullValue) {
  if (iSlot < 0 || iSlot >= _iUsed) return;
  _aclSlots[iSlot].counter = std::max(_aclSlots[iSlot].counter, ullValue);
  _aclSlots[iSlot].kind = kMaximum;
}

// The counter is left alone and divided only when read: after add(0, 10), add(0, 20) and
// average(0, 2), value(0) is 15.
void report_totals::average(int32_t iSlot, uint32_t uiDivisor) {
  if (iSlot < 0 || iSlot >= _iUsed) return;
  _aclSlots[iSlot].kind = kAverage;
  _aclSlots[iSlot].divisor = uiDivisor;
}

void report_totals::set_suffix(int32_t iSlot, const char* pcSuffix) {
  if (iSlot >= 0 && iSlot < _iUsed) _aclSlots[iSlot].suffix = pcSuffix ? pcSuffix : "";
}

void report_totals::set_value_text(int32_t iSlot, const char* pcText) {
  if (iSlot >= 0 && iSlot < _iUsed) {
    // The text is cut to kValueSize - 1 bytes. An empty text makes format() show the number again.
    _aclSlots[iSlot].value_text = pcText ? std::string(pcText).substr(0, kValueSize - 1) : "";
  }
}

uint64_t report_totals::value(int32_t iSlot) const {
  if (iSlot < 0 || iSlot >= _iUsed) return 0;
  const slot& s = _aclSlots[iSlot];
  // The division drops the remainder, so 7 over 2 reads as 3, and a divisor of 0 gives 0 instead
  // of a fault.
  if (s.kind == kAverage) return s.divisor == 0 ? 0 : s.counter / s.divisor;
  return s.counter;
}

// Slots come out in label order, two blanks after each one. A counter of 12 with the label "Files"
// and the suffix "!" gives "12-Files!  "; with the value text "n/a" it gives "n/a-Files  ", where
// the suffix is left out.
std::string report_totals::format() const {
  std::string out;
  for (int32_t i = 0; i < _iUsed; ++i) {
    const slot& s = _aclSlots[i];
    if (!s.value_text.empty()) {
      out += s.value_text + "-" + s.label + "  ";
    } else {
      out += std::to_string(value(i)) + "-" + s.label + s.suffix + "  ";
    }
  }
  return out;
}

// ---------------------------------------------------------------- helpers

int32_t longest_name(list_mgr* pclList) {
  int32_t iLongest = 0;
  if (pclList == nullptr) return 0;
  void* pv = nullptr;
  // Null from first(), next() and current() means success, so the walk goes on while the list
  // reports no message. The elements are cast unchecked: the list must hold file headers.
  for (const char* pc = pclList->first(); pc == nullptr; pc = pclList->next()) {
    if (pclList->current(&pv) != nullptr || pv == nullptr) break;
    const char* pcName = static_cast<NT_ClientFileHeader*>(pv)->GetFileName();
    if (pcName != nullptr) iLongest = std::max<int32_t>(iLongest, std::strlen(pcName));
  }
  return iLongest;
}

// The result points into pcName and includes the dot: "LIST.TXT" gives ".TXT". Without a dot it is
// an empty string, not null.
const char* file_extension(const char* pcName) {
  if (pcName == nullptr) return "";
  const char* pc = std::strrchr(pcName, '.');
  return pc != nullptr ? pc : "";
}

// Works in place: the write position cannot overtake the read position, since characters are only
// dropped. "ab-1 c" becomes "ab1c", and bytes outside ASCII go too. A std::string passed by data()
// must be resized afterwards.
char* keep_alphanumerics(char* pcText) {
  if (pcText == nullptr) return nullptr;
  char* out = pcText;
  for (char* p = pcText; *p != '\0'; ++p) {
    char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) *out++ = c;
  }
  *out = '\0';
  return pcText;
}

char* trim_trailing_blanks(char* pcText) {
  if (pcText == nullptr) return nullptr;
  // Only blanks are removed; a tab at the end stops the trimming.
  size_t n = std::strlen(pcText);
  while (n > 0 && pcText[n - 1] == ' ') pcText[--n] = '\0';
  return pcText;
}

// Case-sensitive match of the whole name, where "%" stands for one character. "*.TXT" takes "LIST"
// with the star, stops at the dot and matches the rest. There is no backtracking: for "*AB"
// against "XAAB" the star stops at the first "A", so the match fails.
bool match_wildcard(const char* pcPattern, const char* pcName) {
  if (pcPattern == nullptr || pcName == nullptr) return false;
  while (*pcPattern != '\0') {
    if (*pcPattern == '*') {
      // A "*" left over when the name has ended does not match.
      if (*pcName == '\0') return false;
      ++pcPattern;
      // For a star at the end of the pattern this is the terminator, so the run stops just at ".",
      // ";" or the end of the name: "*" matches "LIST" but not "LIST.TXT".
      char cStop = *pcPattern;
      // The run ends at the next "." or ";" or the pattern's next character.
      while (*pcName != '\0' && *pcName != '.' && *pcName != ';' && *pcName != cStop) ++pcName;
      continue;
    }
    if (*pcName == '\0') return false;
    if (*pcPattern != '%' && *pcPattern != *pcName) return false;
    ++pcPattern;
    ++pcName;
  }
  // The pattern is used up, so the name must be as well.
  return *pcName == '\0';
}

// Names are cleaned with both options, unlike report lines, so a file name can bring neither a "|"
// nor ten equal markers in a row into the output.
std::string clean_name(const char* pcName) { return CleanText(pcName, true, true); }

// The same cleaning without a copy for names that need no change. The caller must keep pcName and
// rstrScratch alive while it uses the result.
const char* clean_name_text(const char* pcName, std::string& rstrScratch) {
  return CleanedText(pcName, true, true, rstrScratch);
}

// Appends the text as one quoted field: a"b becomes "a""b", and a null text becomes "". Line
// breaks are control characters and turn into "?", so a field stays on one line. Separators
// between fields are left to the caller.
void append_csv_field(std::string& rstrOut, const char* pcText) {
  std::string strScratch;
  std::string_view s = CleanedText(pcText, false, false, strScratch);
  // Room for the two outer quotes and one more for each quote inside, so the appends below need
  // not grow the string.
  rstrOut.reserve(rstrOut.size() + s.size() + 2 + static_cast<size_t>(std::count(s.begin(), s.end(), '"')));
  rstrOut += '"';
  // The text between quotes in one piece each, every quote doubled.
  for (size_t i = 0;;) {
    size_t q = s.find('"', i);
    if (q == std::string_view::npos) {
      rstrOut.append(s.substr(i));
      break;
    }
    // The piece includes the quote that was found; the next line adds its double.
    rstrOut.append(s.substr(i, q + 1 - i));
    rstrOut += '"';
    i = q + 1;
  }
  rstrOut += '"';
}

std::string csv_field(const char* pcText) {
  std::string out;
  append_csv_field(out, pcText);
  return out;
}

// Swaps the extension and drops a ";" part: "out\LIST.RPT;3" with "csv" gives "out\LIST.csv". Both
// open_csv and export_html name their files this way, so copies land beside the report.
std::string export_file_name(const char* pcReportName, const char* pcExtension) {
  std::string s = pcReportName != nullptr ? pcReportName : "";
  size_t semi = s.find(';');
  if (semi != std::string::npos) s.resize(semi);
  size_t start = s.find_last_of("\\/]:");
  start = start == std::string::npos ? 0 : start + 1;
  size_t dot = s.find_last_of('.');
  // A dot before the file name belongs to a folder and is kept: "a.b\list" with "csv" gives
  // "a.b\list.csv".
  if (dot != std::string::npos && dot >= start) s.resize(dot);
  s += '.';
  s += pcExtension != nullptr ? pcExtension : "";
  return s;
}

// ---------------------------------------------------------------- formatter

report_formatter::report_formatter()
    : _tCreation(static_cast<time_t>(GvNowSeconds())),
      _acCreation{},
      _tReport(_tCreation),
      _bHaveMail(false),
      _ucMailFlag(0),
      _pclServers(nullptr),
      _pclEntry(nullptr),
      _pclObjects(nullptr),
      _pclOutputs(nullptr),
      _pclScripts(nullptr),
      _pclAutoMail(nullptr),
      _pclText(nullptr),
      _pclNamed(nullptr),
      _pclCsv(nullptr),
      _pclLastAutoMail(nullptr),
      _bUserHeaderPending(false),
      _pcResult(nullptr),
      _iHeaderLines(0),
      _iLineCount(0),
      _iPageNumber(0),
      _iPageLength(66),
      _iPageWidth(132),
      _iTopMargin(3),
      _iBottomMargin(3),
      _iLeftMargin(0),
      _iRightMargin(0),
      _pclTrend(nullptr),
      _acOwnerName{},
      _acOutputFolder{},
      _acReportPath{} {
  // If the local time cannot be had, the creation text stays empty and page_header prints just the
  // page number over the header line.
  struct tm tmLocal {};
  char acBuffer[sizeof _acCreation] = {};
  if (localtime_r(&_tCreation, &tmLocal) != nullptr) {
    // The asctime layout, without its newline.
    std::strftime(acBuffer, sizeof acBuffer, "%a %b %e %H:%M:%S %Y", &tmLocal);
  }
  std::snprintf(_acCreation, sizeof _acCreation, "%s", acBuffer);
  // Needs _iPageLength, which the initialiser list has set by now, to work out the line count that
  // forces the first page.
  reset_headers();
}

report_formatter::~report_formatter() {
  // The text and comma-delimited outputs belong to their output records
  // (which may already be gone): only the named output is the formatter's.
  _pclText = nullptr;
  _pclCsv = nullptr;
  delete _pclNamed;
  _pclNamed = nullptr;
  close_trend();
}

// Ownership of records rests on the element destructors set here: when the lists free a record,
// its OUTPUT goes too. The scripts list gets no destructor from this method. The list objects
// themselves are not deleted by the formatter.
void report_formatter::set_lists(list_mgr* pclOutputs, list_mgr* pclScripts,
                                 list_mgr* pclAutoMail) {
  _pclOutputs = pclOutputs;
  _pclScripts = pclScripts;
  _pclAutoMail = pclAutoMail;
  if (_pclOutputs != nullptr) _pclOutputs->set_element_destructor(report_output_deleter);
  if (_pclAutoMail != nullptr) _pclAutoMail->set_element_destructor(automail_record_deleter);
}

void report_formatter::set_context(Server_Communication_interface* pclServers,
                                   object_entry* pclEntry, object_mgr* pclObjects) {
  _pclServers = pclServers;
  _pclEntry = pclEntry;
  _pclObjects = pclObjects;
  // A new context may bring a new manager at a freed one's address.
  _clFolders = folder_path_cache();
}

// The settings are copied, so the argument may go afterwards. AppendOutputRecord reads them as
// each record is made; records already in the list keep their old address.
void report_formatter::set_mail_settings(const MailInfo* pclMail) {
  _bHaveMail = pclMail != nullptr;
  if (pclMail != nullptr) {
    _clMail = *pclMail;
    _clMail.TerminateTexts();
  } else {
    _clMail.Clear();
  }
}

int32_t report_formatter::set_output_folder(const char* pcFolder) {
  if (pcFolder == nullptr) pcFolder = "";
  // Checked before the copy, so a folder that is too long is refused with -106 and the previous
  // one stays in force.
  if (std::strlen(pcFolder) >= kPathSize) return -106;
  std::strcpy(_acOutputFolder, pcFolder);
  return 0;
}

// ------------------------------------------------------------ pages, lines

void report_formatter::reset_headers() {
  _iHeaderLines = 0;
  _iPageNumber = 0;
  // A count above the page length makes the next paginated write begin a page. With the defaults
  // this is 67, against a limit of 66 - 3 - 3 = 60.
  _iLineCount = _iPageLength + 1;
  for (auto& line : _aacHeaders) {
    // Filled with blanks, not zeros: set_header_line puts its text in the middle, and whatever
    // precedes it must read as padding.
    std::memset(line, ' ', kHeaderLineSize - 1);
    line[kHeaderLineSize - 1] = '\0';
  }
}

// Writes nothing itself. The next paginated line starts a page numbered 1, and the header lines
// are kept.
void report_formatter::new_page() {
  _iPageNumber = 0;
  _iLineCount = _iPageLength + 1;
}

// Takes the next free header line whatever the first argument says, and ignores the call when they
// are used up. The text is cut to the width between the margins and centred.
void report_formatter::set_header_line(int32_t, const char* pcText) {
  if (_iHeaderLines >= kHeaderLines) return;
  std::string s = CleanText(pcText, false, false);
  int32_t iWidth = _iPageWidth - _iRightMargin - _iLeftMargin;
  if (static_cast<int32_t>(s.size()) > iWidth) s.resize(iWidth);
  // With width 132, no side margins and a text of 6 bytes, the start is (132 - 6) / 2 = 63.
  int32_t iStart = (iWidth - static_cast<int32_t>(s.size())) / 2 + _iLeftMargin;
  char* line = _aacHeaders[_iHeaderLines++];
  std::memcpy(line + iStart, s.c_str(), s.size() + 1);
}

// Shares the line counter with set_header_line, so calls to the two fill the header in call order.
// The text starts in the first column and is limited by the buffer, not by the page width.
void report_formatter::add_header_line(int32_t, const char* pcText) {
  if (_iHeaderLines >= kHeaderLines) return;
  std::string s = CleanText(pcText, false, false);
  if (s.size() > kHeaderLineSize - 1) s.resize(kHeaderLineSize - 1);
  char* line = _aacHeaders[_iHeaderLines++];
  std::memcpy(line, s.c_str(), s.size() + 1);
}

const char* report_formatter::header_line(int32_t i) const {
  // An index in range whose line was not set returns a line of blanks.
  return i >= 0 && i < kHeaderLines ? _aacHeaders[i] : "";
}

// The lowest step of text output: it neither cleans the text, counts the line nor starts pages.
// Its callers do that, and calling write_line from page_header instead would start pages within
// pages.
const char* report_formatter::WriteText(const char* pcText) {
  if (_pclText == nullptr) return SetResult("REPFMT - no report output is open");
  if (_pclText->write_line(pcText) != 0) {
    // The message is taken first and the error record reset after, so that this failure does not
    // show up in a later check of the record.
    const char* pc = Static(ErrorState::GetErrorMessage(GlobalErrorState()));
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  return SetResult(nullptr);
}

// Null means success here and in the other writing methods; a message ends the work at once. With
// bNewPage it advances the page, and with bHeader it prints the header lines and a rule of dashes.
const char* report_formatter::page_header(bool bHeader, bool bNewPage) {
  if (bNewPage) {
    ++_iPageNumber;
    // The count starts at 0 here, so margin and header lines are not part of it; write_line
    // compares only the body lines with its limit.
    _iLineCount = 0;
    if (const char* pc = WriteText("\f")) return pc;
    for (int32_t i = 0; i < _iTopMargin; ++i) {
      if (const char* pc = WriteText("")) return pc;
    }
    // Status hook "Printing Page %ld": nothing shows progress.
  }
  if (bHeader) {
    // Date and page number are written into the stored first header line itself, over whatever
    // text set_header_line put there. They land in the same places on the next page and replace
    // the old ones.
    char* line0 = _aacHeaders[0];
    int32_t iEnd = _iPageWidth - _iRightMargin;
    // The line's terminator becomes a blank; the line ends after the page.
    for (int32_t i = 0; i < iEnd; ++i) {
      if (line0[i] == '\0') line0[i] = ' ';
    }
    size_t uiCreation = std::strlen(_acCreation);
    // Without its terminator, which would cut off the rest of the line.
    std::memcpy(line0 + _iLeftMargin, _acCreation, uiCreation);
    char acPage[64];
    int iLen = std::snprintf(acPage, sizeof acPage, "       Page %d", _iPageNumber);
    // Right-aligned, so the number ends in the same column as it grows. With a line end of 132 and
    // page 1 the text has 13 bytes: it starts at 118 and the terminator goes to 131.
    int32_t iStart = iEnd - 1 - iLen;
    if (iStart < 0) iStart = 0;
    std::memcpy(line0 + iStart, acPage, iLen);
    line0[iStart + iLen] = '\0';
    // At least one line is printed, so date and page number appear even when no header line was
    // set.
    int32_t iLines = std::max(_iHeaderLines, 1);
    for (int32_t i = 0; i < iLines; ++i) {
      std::string s = RightTrimmed(_aacHeaders[i], kHeaderLineSize);
      if (const char* pc = WriteText(s.c_str())) return pc;
    }
    // The rule is as wide as the text area, at most 1023 dashes, and margins wider than the page
    // give an empty line.
    int32_t iDashes = std::min<int32_t>(_iPageWidth - _iLeftMargin - _iRightMargin, 1023);
    std::string dashes(std::max(iDashes, 0), '-');
    if (const char* pc = WriteText(dashes.c_str())) return pc;
  }
  return SetResult(nullptr);
}

const char* report_formatter::write_line(const char* pcText, bool bPaginate) {
  if (_bUserHeaderPending) {
    // Cleared before the header is written, so a header that fails is not tried again with the
    // next line.
    _bUserHeaderPending = false;
    std::string s = _strUserHeader;
    if (const char* pc = read_user_header(s.c_str())) return pc;
  }
  // Tested before writing: a new page begins once the count has passed the limit, 60 with the
  // default sizes. Lines written with bPaginate false skip this test but still count.
  if (bPaginate && _iLineCount > _iPageLength - _iBottomMargin - _iTopMargin) {
    if (const char* pc = page_header(true, true)) return pc;
  }
  std::string s;
  if (const char* pc = WriteText(CleanedText(pcText, false, false, s))) return pc;
  // Reached only after a successful write, so failed lines do not use up the page.
  ++_iLineCount;
  return nullptr;
}

const char* report_formatter::write_separator(char cCharacter) {
  int32_t n = std::min<int32_t>(_iPageWidth - _iLeftMargin - _iRightMargin, 1023);
  std::string s(std::max(n, 0), cCharacter);
  // Not paginated, so a separator does not open a page of its own; it follows the line before it
  // even at the page end.
  return write_line(s.c_str(), false);
}

// Takes a finished line, whose fields append_csv_field can build. Paging and the pending user
// header do not apply to this output.
const char* report_formatter::write_csv_line(const char* pcText) {
  if (_pclCsv == nullptr) return SetResult("REPFMT - no comma-delimited output is open");
  std::string s;
  if (_pclCsv->write_line(CleanedText(pcText, false, false, s)) != 0) {
    const char* pc = Static(ErrorState::GetErrorMessage(GlobalErrorState()));
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  return SetResult(nullptr);
}

const char* report_formatter::write_named_line(const char* pcValue, const char* pcPrefix,
                                               const char* pcTemplate) {
  if (_pclNamed == nullptr) return SetResult("REPFMT - no named output is open");
  std::string v = pcValue ? pcValue : "";
  std::string p = pcPrefix ? pcPrefix : "";
  std::string t = pcTemplate ? pcTemplate : "";
  // The first "#" marks where prefix and value go: template "COPY # NOW", prefix "A" and value "1"
  // give "COPY A1 NOW". Without a "#" they follow the template. Further "#" characters stay as
  // they are.
  size_t hash = t.find('#');
  std::string line = hash == std::string::npos ? t + p + v : t.substr(0, hash) + p + v + t.substr(hash + 1);
  line = CleanText(line.c_str(), false, false);
  if (_pclNamed->write_line(line.c_str()) != 0) {
    const char* pc = Static(ErrorState::GetErrorMessage(GlobalErrorState()));
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  return SetResult(nullptr);
}

// Only stores the text; the next write_line prints it. A null or empty text cancels a header still
// waiting.
void report_formatter::set_user_header(const char* pcText) {
  _strUserHeader = pcText != nullptr ? pcText : "";
  _bUserHeaderPending = !_strUserHeader.empty();
}

const char* report_formatter::read_user_header(const char* pcText) {
  if (_iLineCount > _iPageLength - _iBottomMargin - _iTopMargin) {
    if (const char* pc = page_header(true, true)) return pc;
  }
  int32_t n = std::min<int32_t>(_iPageWidth - _iLeftMargin - _iRightMargin, 1023);
  // The frame of "=" goes out through WriteText uncleaned, while the text inside is cleaned with
  // bMarkers, so only the frame can show a long run.
  std::string equals(std::max(n, 0), '=');
  if (const char* pc = WriteText(equals.c_str())) return pc;
  if (pcText != nullptr && pcText[0] == '!') {
    // The words of a file, one per line (a word is cut at 1,024 bytes; LF
    // and CR LF files read alike). The file is reached as a report is (no
    // other user's link on its path, no link at its name, a regular file
    // only): its words land in reports a user may read.
    std::string strWords;
    int iFd = OpenReportFileForReading(EngineHostPath(pcText + 1));
    if (iFd >= 0) {
      char acChunk[4096];
      ssize_t n;
      while ((n = ::read(iFd, acChunk, sizeof acChunk)) > 0) strWords.append(acChunk, static_cast<size_t>(n));
      ::close(iFd);
      // A read that failed midway is treated like a file that could not be opened: its partial
      // words are not printed.
      if (n < 0) iFd = -1;
    }
    std::istringstream in(strWords);
    if (iFd < 0) {
      return SetResult(Static((std::string("REPFMT - cannot read user header file ") +
                               clean_name(pcText + 1)).c_str()));
    }
    std::string word;
    while (in >> word) {
      // The cut may fall inside a UTF-8 character; CleanText then turns the leftover bytes into
      // "?".
      if (word.size() > 1024) word.resize(1024);
      std::string s = CleanText(word.c_str(), false, true);
      if (const char* pc = WriteText(s.c_str())) return pc;
    }
    // A header from a file restarts the numbering, so the next new page is page 1.
    _iPageNumber = 0;
  } else {
    std::string s = CleanText(pcText, false, true);
    if (const char* pc = WriteText(s.c_str())) return pc;
    ++_iLineCount;
  }
  return WriteText(equals.c_str());
}

// ------------------------------------------------------------------ files

const char* report_formatter::build_file_name(char* pcOut, size_t uiOutSize,
                                              const char* pcFolder, const char* pcShortName,
                                              const object_entry* pclEntry, bool bStamp) {
  if (pcOut == nullptr || uiOutSize == 0) return SetResult("REPFMT - no name buffer");
  // Emptied first, so after a failure the caller finds no name instead of a partial one.
  pcOut[0] = '\0';
  std::string strName;
  if (pclEntry != nullptr) strName.assign(pclEntry->name, strnlen(pclEntry->name, 1023));
  // Without its trailing backslash the name is split at the last separator that has text after it.
  if (!strName.empty() && strName.back() == '\\') strName.pop_back();
  std::string strObject;
  // The part before the last backslash names the object: "N1\DATA\*" leaves "N1\DATA", which is
  // reduced to "N1DATA". With the short name "ACL" the file becomes "ACL_N1DATA". A name without a
  // backslash adds nothing.
  size_t slash = strName.rfind('\\');
  if (slash != std::string::npos) {
    strObject = strName.substr(0, slash);
    keep_alphanumerics(strObject.data());
    // keep_alphanumerics put a new terminator inside the string; the resize drops the stale bytes
    // behind it.
    strObject.resize(std::strlen(strObject.c_str()));
  }
  std::string strShort = pcShortName != nullptr ? pcShortName : "";
  char acBase[1200];
  // The stamp runs down to the second, so runs in different seconds get different names. With no
  // object part two underscores stand before the stamp.
  if (bStamp) {
    time_t t = static_cast<time_t>(GvNowSeconds());
    struct tm tmLocal {};
    localtime_r(&t, &tmLocal);
    std::snprintf(acBase, sizeof acBase, "%s_%s_%04d-%02d-%02d-%02d-%02d-%02d", strShort.c_str(),
                  strObject.c_str(), tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday,
                  tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
  } else if (!strObject.empty()) {
    std::snprintf(acBase, sizeof acBase, "%s_%s", strShort.c_str(), strObject.c_str());
  } else {
    std::snprintf(acBase, sizeof acBase, "%s", strShort.c_str());
  }
  std::string strFolder = pcFolder != nullptr ? pcFolder : "";
  // Order of choice: the folder passed in, then the one from set_output_folder, then the output
  // folder of the install directory.
  if (strFolder.empty()) strFolder = _acOutputFolder;
  if (strFolder.empty()) {
    char acPath[kEnginePathSize] = {};
    const char* pc = BldHalcrenPathNm(acPath, "GRAVONEL_DIR", "output", nullptr, 0);
    // Success is signalled by the buffer's own address coming back; null or another pointer counts
    // as failure.
    if (pc == nullptr || pc != acPath) {
      ErrorState::Reset(GlobalErrorState());
      return SetResult("REPFMT - the install directory's output folder is not known");
    }
    strFolder = acPath;
  }
  std::string strPath = strFolder;
  if (strPath.back() != '\\' && strPath.back() != '/') strPath += '\\';
  strPath += acBase;
  // A length equal to the buffer size is refused too, since the terminator needs a byte.
  if (strPath.size() >= uiOutSize) {
    return SetResult("REPFMT - the report file name does not fit its buffer");
  }
  std::memcpy(pcOut, strPath.c_str(), strPath.size() + 1);
  return SetResult(nullptr);
}

// Works out the report's path in _acReportPath and opens nothing; start_report does the opening.
// On failure the path is left empty.
const char* report_formatter::open_report(policy_report_structure_nodef* pclBlock,
                                          const char* pcShortName) {
  _acReportPath[0] = '\0';
  if (pclBlock == nullptr) return SetResult("REPFMT - no report block");
  std::string strFolder(pclBlock->output_folder, FieldLength(pclBlock->output_folder, 80));
  bool bStamp = pclBlock->flags.IsFlagOn(2048) != 0;
  if (const char* pc = build_file_name(_acReportPath, sizeof _acReportPath, strFolder.c_str(),
                                       pcShortName, _pclEntry, bStamp)) {
    return pc;
  }
  if (!HasDotInFileName(_acReportPath)) {
    // The 4 is the length of ".rpt"; with ">=" the terminator still fits after it.
    if (std::strlen(_acReportPath) + 4 >= sizeof _acReportPath) {
      _acReportPath[0] = '\0';
      return SetResult("REPFMT - the report file name does not fit its buffer");
    }
    std::strcat(_acReportPath, ".rpt");
  }
  return SetResult(nullptr);
}

// Takes over the outputs passed in, whatever the result: on failure they are deleted here, so
// callers must drop their own pointers and not use or free them.
const char* report_formatter::AppendOutputRecord(OUTPUT* pclText, OUTPUT* pclCsv,
                                                 OUTPUT* pclHtml) {
  auto* pclRecord = new (std::nothrow) report_output();
  if (pclRecord == nullptr) {
    delete pclText;
    delete pclCsv;
    delete pclHtml;
    return SetResult("REPFMT: Insufficent Memory");
  }
  pclRecord->mail_flag = _ucMailFlag;
  if (_bHaveMail) {
    std::snprintf(pclRecord->to_list, sizeof pclRecord->to_list, "%s", _clMail._pcUserToMail);
  }
  pclRecord->text = pclText;
  pclRecord->csv = pclCsv;
  pclRecord->html = pclHtml;
  if (_pclOutputs == nullptr || _pclOutputs->append(pclRecord) != nullptr) {
    // Without a list to hold it the record would be lost: nothing may
    // point at its output once it is gone.
    if (_pclText == pclText) _pclText = nullptr;
    if (_pclCsv == pclCsv) _pclCsv = nullptr;
    delete pclRecord;
    return SetResult("REPFMT - no output list for the report's outputs");
  }
  return SetResult(nullptr);
}

// Null means closed or nothing to close. The result is not recorded here, which lets close_outputs
// close several outputs and then choose the message.
const char* report_formatter::CloseOutput(OUTPUT* pclOut) {
  if (pclOut == nullptr || pclOut->close_file() == 0) return nullptr;
  const char* pc = Static(ErrorState::GetErrorMessage(GlobalErrorState()));
  ErrorState::Reset(GlobalErrorState());
  return pc;
}

// _pclText stays set after closing, because export_html looks there for the copy made while the
// report was written.
const char* report_formatter::close_report() { return SetResult(CloseOutput(_pclText)); }

// An HTML copy begun for the text output and never exported (a report that
// listed nothing, or failed) goes, with its unfinished file.
void report_formatter::DropHtmlStream() {
  // The returned owner is not kept, so the converter is destroyed on this line.
  if (_pclText != nullptr) _pclText->take_line_tap();
}

const char* report_formatter::close_outputs() {
  // Must come after any export_html call for this report, since the copy made along the way is
  // gone from here on.
  DropHtmlStream();
  // The three are closed before any result is looked at, so one failure does not leave the others
  // open. The first message in the order text, named, comma-delimited is reported.
  const char* pcText = CloseOutput(_pclText);
  const char* pcNamed = CloseOutput(_pclNamed);
  const char* pcCsv = CloseOutput(_pclCsv);
  return SetResult(pcText != nullptr ? pcText : pcNamed != nullptr ? pcNamed : pcCsv);
}

const char* report_formatter::start_report(const char* pcName) {
  DropHtmlStream();
  // A failed close ends the call with the old output still current; no new report is begun.
  if (const char* pc = close_report()) return pc;
  _pclText = nullptr;
  auto* pclOut = new (std::nothrow) OUTPUT();
  if (pclOut == nullptr) return SetResult("output_report is NULL; pointer invalid");
  _pclText = pclOut;
  // The record goes into the list before the file is opened, so from here on the list owns the
  // output, even if opening fails.
  if (const char* pc = AppendOutputRecord(pclOut, nullptr, nullptr)) {
    _pclText = nullptr;
    return pc;
  }
  const char* pcOpen = pclOut->open_file(pcName != nullptr && pcName[0] != '\0' ? pcName : nullptr);
  if (pcOpen != nullptr) {
    const char* pc = Static(pcOpen);
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  std::fprintf(stderr, "  Creating report < %s >\n", pclOut->file_name());
  return SetResult(nullptr);
}

const char* report_formatter::open_csv(const char* pcReportName) {
  if (pcReportName == nullptr || pcReportName[0] == '\0') return SetResult(kMissingExport);
  // The earlier copy is closed but not deleted: it belongs to its record in the output list.
  if (const char* pc = CloseOutput(_pclCsv)) return SetResult(pc);
  _pclCsv = nullptr;
  // Every report's copy gets its own output and record, so a run with
  // several comma-delimited copies keeps (and mails) each of them.
  auto* pclOut = new (std::nothrow) OUTPUT();
  if (pclOut == nullptr) return SetResult("REPFMT: Insufficent Memory");
  // Set before the append, so AppendOutputRecord can clear it when it has to delete the output.
  _pclCsv = pclOut;
  if (const char* pc = AppendOutputRecord(nullptr, pclOut, nullptr)) {
    _pclCsv = nullptr;
    return pc;
  }
  std::string strName = export_file_name(pcReportName, "csv");
  if (const char* pcOpen = pclOut->open_file(strName.c_str())) {
    const char* pc = Static(pcOpen);
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  return SetResult(nullptr);
}

// Call this after start_report, while the text file is open. Whatever goes wrong the result is
// success, since export_html can still make the copy from the finished file.
const char* report_formatter::stream_html(int32_t iForm) {
  if (_pclText == nullptr || !_pclText->is_file_open()) return SetResult(nullptr);
  auto pclConverter = std::unique_ptr<Rpt2HTML>(new (std::nothrow) Rpt2HTML());
  if (!pclConverter) return SetResult(nullptr);
  // A copy that cannot be begun leaves the error record as it was: the
  // copy made from the file at the end says the same failure then.
  ErrorState clBefore;
  ErrorState::CopyError(&clBefore, GlobalErrorState());
  bool bHadError = !ErrorState::IsOk(GlobalErrorState());
  if (pclConverter->BeginStream(_pclText->file_name(), iForm == 1 ? 1 : 0) != nullptr) {
    ErrorState::Reset(GlobalErrorState());
    if (bHadError) ErrorState::CopyError(GlobalErrorState(), &clBefore);
    return SetResult(nullptr);
  }
  // The text output now owns the converter; export_html gets it back with take_line_tap, and
  // DropHtmlStream discards it.
  _pclText->set_line_tap(std::move(pclConverter));
  return SetResult(nullptr);
}

const char* report_formatter::export_html(const char* pcReportName, int32_t iForm) {
  if (pcReportName == nullptr || pcReportName[0] == '\0') return SetResult(kMissingExport);
  // The record names exactly the file the converter writes.
  std::string strHtml = export_file_name(pcReportName, "html");
  // The copy made while the report was written, when it is this report's
  // in this form and the report was written whole and closed.
  std::unique_ptr<Rpt2HTML> pclStream;
  // Close the report with close_report before exporting. While the file is open this block is
  // skipped, and close_outputs would already have dropped the copy.
  if (_pclText != nullptr && !_pclText->is_file_open()) {
    // Taken off the output even if it turns out to be for another report or form; it is then
    // destroyed at the end of this block.
    std::unique_ptr<OUTPUT::LineTap> pclTap = _pclText->take_line_tap();
    auto* pclConverter = dynamic_cast<Rpt2HTML*>(pclTap.get());
    if (pclConverter != nullptr && pclConverter->StreamReportName() == pcReportName &&
        std::strcmp(_pclText->file_name(), pcReportName) == 0 && pclConverter->StreamType() == (iForm == 1 ? 1 : 0)) {
      // Both pointers name the same object, so the first owner must let go before the second takes
      // it, or it would be deleted twice.
      pclTap.release();
      pclStream.reset(pclConverter);
    }
  }
  const char* pcError = nullptr;
  if (pclStream) {
    pcError = pclStream->EndStream();
  } else {
    auto* pclConverter = new (std::nothrow) Rpt2HTML();
    if (pclConverter == nullptr) {
      ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "report_formatter::export_html",
                           -104, 4, 0, "allocating %d byte%s for output_html", 1276, "s");
      return SetResult(ErrorState::GetErrorMessage(GlobalErrorState()));
    }
    pcError = pclConverter->GenerateHTML(pcReportName, iForm == 1 ? 1 : 0);
    delete pclConverter;
  }
  // A failure can show in the returned message or only in the error record, so both are tested and
  // the message is preferred.
  if (pcError != nullptr || !ErrorState::IsOk(GlobalErrorState())) {
    const char* pc = Static(pcError != nullptr ? pcError
                                               : ErrorState::GetErrorMessage(GlobalErrorState()));
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  auto* pclOut = new (std::nothrow) OUTPUT();
  if (pclOut == nullptr) return SetResult("REPFMT: Insufficent Memory");
  // An OUTPUT takes its name only by opening: open the finished copy for
  // appending would need a new call, so it is renamed aside, named, and
  // put back.
  std::string strHost = EngineHostPath(strHtml.c_str());
  std::string strAside = strHost + ".naming";
  if (RenameReportFile(strHost, strAside) != 0) {
    delete pclOut;
    return SetResult("REPFMT - the HTML copy is missing");
  }
  const char* pcOpen = pclOut->open_file(strHtml.c_str());
  pclOut->close_file();
  // Done before the open result is judged, so the finished copy gets its name back on failure too.
  // The output has to be closed by now; it serves only to carry the name in the record.
  RenameReportFile(strAside, strHost);
  if (pcOpen != nullptr) {
    const char* pc = Static(pcOpen);
    ErrorState::Reset(GlobalErrorState());
    delete pclOut;
    return SetResult(pc);
  }
  return AppendOutputRecord(nullptr, nullptr, pclOut);
}

const char* report_formatter::open_named_output(policy_report_structure_nodef* pclBlock) {
  if (pclBlock == nullptr) return SetResult("REPFMT - no report block");
  if (const char* pc = CloseOutput(_pclNamed)) return SetResult(pc);
  // Unlike the text and comma-delimited outputs, this one is in no list, so the formatter frees it
  // itself once it is closed.
  delete _pclNamed;
  _pclNamed = new (std::nothrow) OUTPUT();
  if (_pclNamed == nullptr) return SetResult("REPFMT: Insufficent Memory");
  std::string strFile(pclBlock->second_file_name, FieldLength(pclBlock->second_file_name, 80));
  if (pclBlock->flags.IsFlagOn(256)) {
    auto* pclScript = new (std::nothrow) report_script_record();
    if (pclScript == nullptr) return SetResult("REPFMT: Insufficent Memory");
    // The two copies below bring no terminator; the zeroed record supplies the bytes behind them.
    std::memset(pclScript, 0, sizeof *pclScript);
    std::memcpy(pclScript->report_file, strFile.c_str(), strFile.size());
    std::memcpy(pclScript->command, pclBlock->second_stored_text,
                FieldLength(pclBlock->second_stored_text, 80));
    if (_pclScripts == nullptr || _pclScripts->append(pclScript) != nullptr) {
      delete pclScript;
      return SetResult("REPFMT - no script list for the post-report script");
    }
  }
  if (const char* pcOpen = _pclNamed->open_file(strFile.c_str())) {
    const char* pc = Static(pcOpen);
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  return SetResult(nullptr);
}

// Directs the text output to a new file for one owner and queues it with that owner's mail
// settings. It replaces _pclText, so the lines written next go to the owner's part.
const char* report_formatter::open_automail(const char* pcOwner) {
  std::string strOwner = pcOwner != nullptr ? pcOwner : "";
  KOBJ_BUFFER* pclObject = nullptr;
  if (const char* pc = object_mgr::GetFirstObjectInList(_pclEntry, &pclObject)) {
    return SetResult(pc);
  }
  std::string strNode(pclObject->KOBJ_R_DATA.KOBJ_T_NODE,
                      FieldLength(pclObject->KOBJ_R_DATA.KOBJ_T_NODE,
                                  sizeof pclObject->KOBJ_R_DATA.KOBJ_T_NODE));
  list_mgr* pclAutoList = nullptr;
  if (BuildAutoMailList(strNode.c_str(), &pclAutoList) != 0) {
    // No automatic mail: the owner's part has no output and is not written.
    ErrorState::Reset(GlobalErrorState());
    delete pclAutoList;
    const char* pcClosed = close_report();
    // With no current output, later writes return the message that no report output is open.
    _pclText = nullptr;
    return SetResult(pcClosed);
  }
  const AutoMailInfo* pclFound = nullptr;
  if (pclAutoList != nullptr) {
    void* pv = nullptr;
    for (const char* pc = pclAutoList->first(); pc == nullptr; pc = pclAutoList->next()) {
      if (pclAutoList->current(&pv) != nullptr || pv == nullptr) break;
      auto* pInfo = static_cast<AutoMailInfo*>(pv);
      if (strOwner == std::string(pInfo->_pcOwnerName,
                                  FieldLength(pInfo->_pcOwnerName, AutoMailInfo::kOwnerSize))) {
        pclFound = pInfo;
        break;
      }
    }
  }
  // An owner missing from the list does not stop the report: the part is still made, with the
  // owner name itself as mail recipient.
  if (pclFound == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "report_formatter::open_automail",
                         -201, 2, 1,
                         "can't find owner '%s' in automail association list for node %s",
                         strOwner.c_str(), strNode.c_str());
    ErrorState::Reset(GlobalErrorState());
  }
  if (const char* pc = close_report()) {
    delete pclAutoList;
    return pc;
  }
  _pclText = nullptr;
  auto* pclOut = new (std::nothrow) OUTPUT();
  auto* pclRecord = pclOut != nullptr ? new (std::nothrow) automail_record() : nullptr;
  if (pclRecord == nullptr) {
    delete pclOut;
    delete pclAutoList;
    return SetResult(Static(pclOut == nullptr ? "output_report is NULL; pointer invalid"
                                              : "output_automail is NULL; pointer invalid"));
  }
  std::snprintf(pclRecord->owner, sizeof pclRecord->owner, "%s", strOwner.c_str());
  pclRecord->output = pclOut;
  if (pclFound != nullptr) {
    // Copied now because pclFound points into pclAutoList, which is freed just below. Moving that
    // cleanup up would leave this reading freed memory.
    pclRecord->mail = pclFound->_clMailInfo;
  } else {
    std::snprintf(pclRecord->mail._pcUserToMail, MailInfo::kLineSize, "%s", strOwner.c_str());
  }
  if (pclAutoList != nullptr) {
    // Makes the list free its elements as well as itself.
    pclAutoList->set_delete_element_data(1);
    delete pclAutoList;
  }
  if (_pclAutoMail == nullptr || _pclAutoMail->append(pclRecord) != nullptr) {
    // Deleting the record deletes pclOut too, and _pclText has not been pointed at it yet.
    delete pclRecord;
    return SetResult("REPFMT - no automatic-mail list for the owner's output");
  }
  _pclLastAutoMail = pclRecord;
  _pclText = pclOut;
  if (const char* pcOpen = pclOut->open_file(nullptr)) {
    const char* pc = Static(pcOpen);
    ErrorState::Reset(GlobalErrorState());
    // The record stays in the list and keeps the output; only the formatter lets go of it, so
    // nothing is written to an unopened file.
    _pclText = nullptr;
    return SetResult(pc);
  }
  return SetResult(nullptr);
}

// ------------------------------------------------------------------ trend

const char* report_formatter::open_trend() {
  // Opening again keeps the existing table, so callers may do it before each use.
  if (_pclTrend != nullptr) return SetResult(nullptr);
  _pclTrend = new (std::nothrow) DBMS(4);
  if (_pclTrend == nullptr) return SetResult("REPFMT: Insufficent Memory");
  return SetResult(nullptr);
}

const char* report_formatter::add_trend(void* pvTrendRecord) {
  if (_pclTrend == nullptr) return SetResult("REPFMT - the trend table is not open");
  DBMSStatus st = _pclTrend->DBMS_Add(pvTrendRecord);
  if (st.failed) {
    // The status may carry no message, hence the fallback text. It is taken before the error
    // record is reset.
    const char* pc = Static(st.message != nullptr ? st.message : "REPFMT - trend record not added");
    ErrorState::Reset(GlobalErrorState());
    return SetResult(pc);
  }
  return SetResult(nullptr);
}

void report_formatter::close_trend() {
  delete _pclTrend;
  _pclTrend = nullptr;
}

// ------------------------------------------------------------------ owners

const char* report_formatter::owner_name(const NT_SecurityId& rclOwner) {
  // The default goes in first, so each path that finds no name returns it. The buffer is shared
  // with user_id_to_name and overwritten by the next call; copy the text if it must last, as
  // automail_owner does.
  std::snprintf(_acOwnerName, sizeof _acOwnerName, "%s", kUnmappedOwner);
  if (_pclObjects == nullptr || _pclEntry == nullptr) return _acOwnerName;
  std::string strNode = kAnyNode;
  KOBJ_BUFFER* pclObject = nullptr;
  if (object_mgr::GetFirstObjectInList(_pclEntry, &pclObject) == nullptr && pclObject != nullptr) {
    const char* pcNode = pclObject->KOBJ_R_DATA.KOBJ_T_NODE;
    size_t n = FieldLength(pcNode, sizeof pclObject->KOBJ_R_DATA.KOBJ_T_NODE);
    if (n > 0) strNode.assign(pcNode, n);
  }
  // The request block holds the id at offset 0 and the node name at offset 2048. At most 1023
  // bytes of name are copied into the last 1024, so the zero fill terminates it.
  std::string block(3 * 1024, '\0');
  std::memcpy(block.data(), static_cast<const void*>(&rclOwner), sizeof(KSID));
  std::memcpy(block.data() + 2048, strNode.c_str(), std::min<size_t>(strNode.size(), 1023));
  void* pv = nullptr;
  const char* pc = _pclObjects->get(_pclServers, _pclEntry, 9, &pv, block.data(),
                                    static_cast<int32_t>(sizeof(KSID)));
  // Records a lookup failure, although the method itself still returns a printable name.
  SetResult(pc);
  auto* pclNames = static_cast<list_mgr*>(pv);
  if (pc == nullptr && pclNames != nullptr) {
    void* pvName = nullptr;
    // An empty name (an id the server could not name, as the cache keeps
    // it) is no name: the owner reads the same on every call.
    if (pclNames->first() == nullptr && pclNames->current(&pvName) == nullptr &&
        pvName != nullptr && static_cast<const char*>(pvName)[0] != '\0') {
      std::snprintf(_acOwnerName, sizeof _acOwnerName, "%s", static_cast<const char*>(pvName));
    }
  }
  delete pclNames;
  return _acOwnerName;
}

const char* report_formatter::user_id_to_name(const NT_ClientFileHeader* pclHeader) {
  if (pclHeader == nullptr) {
    std::snprintf(_acOwnerName, sizeof _acOwnerName, "%s", kUnmappedOwner);
    return _acOwnerName;
  }
  NT_SecurityId sid = pclHeader->GetOwner();
  return owner_name(sid);
}

bool report_formatter::owner_matches(const NT_ClientFileHeader* pclHeader,
                                     const char* pcNamePart) {
  // A null or blank part means no filter and matches every file. This is settled before the owner
  // is looked up. Otherwise the part, less its trailing blanks, must occur in the owner name with
  // the same case.
  if (pcNamePart == nullptr) return true;
  std::string strPart(pcNamePart, strnlen(pcNamePart, 1024));
  trim_trailing_blanks(strPart.data());
  strPart.resize(std::strlen(strPart.c_str()));
  if (strPart.empty()) return true;
  std::string strName = user_id_to_name(pclHeader);
  return strName.find(strPart) != std::string::npos;
}

// On success the text at *ppcText is an array that the caller frees with delete[], as both callers
// here do.
const char* report_formatter::file_path(const NT_ClientFileHeader* pclHeader, char** ppcText) {
  if (pclHeader == nullptr || _pclObjects == nullptr) {
    return SetResult("REPFMT - no file header or object manager");
  }
  return SetResult(_pclObjects->getpath(pclHeader->_uiRecordId, pclHeader->GetTree(), ppcText));
}

size_t folder_path_cache::Place(const key& k) const {
  // The key's hash, mixed so its high bits carry all of it, cut to the index.
  uint64_t h = key_hash()(k);
  h ^= h >> 32;
  h *= 0x9E3779B97F4A7C15ull;
  // The mask needs a power of two as table size, which Add keeps by starting at 64 and doubling.
  // The table must not be empty here.
  return static_cast<size_t>(h >> 32) & (_vecIndex.size() - 1);
}

const folder_path_cache::paths* folder_path_cache::Find(const key& k) const {
  if (_vecIndex.empty()) return nullptr;
  // Steps on from the hashed place, wrapping at the end. The loop ends because Add keeps at least
  // half the places free, so an empty one turns up.
  for (size_t i = Place(k);; i = (i + 1) & (_vecIndex.size() - 1)) {
    const slot& s = _vecIndex[i];
    if (s.index == 0) return nullptr;
    // The stored index is the position plus one, leaving 0 to mark a free place: index 3 refers to
    // _dqPaths[2].
    if (s.tree == k.tree && s.parent == k.parent) return &_dqPaths[s.index - 1];
  }
}

// Does not look for an existing entry, so call it only after Find has returned null for the key.
const folder_path_cache::paths* folder_path_cache::Add(const key& k, paths&& clPaths) {
  // Keeps the table at most half full. The first folder makes 64 places; with 32 stored, the 33rd
  // gives 66 > 64 and the table grows to 128.
  if ((_dqPaths.size() + 1) * 2 > _vecIndex.size()) {
    // Grown to twice the places, every folder placed again.
    std::vector<slot> vecOld(std::max<size_t>(64, _vecIndex.size() * 2), slot{nullptr, 0, 0});
    // The swap comes before the loop, so that Place works with the new size.
    vecOld.swap(_vecIndex);
    for (const slot& s : vecOld) {
      if (s.index == 0) continue;
      size_t i = Place(key{s.tree, s.parent});
      while (_vecIndex[i].index != 0) i = (i + 1) & (_vecIndex.size() - 1);
      _vecIndex[i] = s;
    }
  }
  // Callers and _pclLast hold pointers to these elements, so the container must be one that does
  // not move them when it grows.
  _dqPaths.push_back(std::move(clPaths));
  size_t i = Place(k);
  while (_vecIndex[i].index != 0) i = (i + 1) & (_vecIndex.size() - 1);
  // The size after the push is the new element's position plus one, as Find expects.
  _vecIndex[i] = slot{k.tree, k.parent, static_cast<uint32_t>(_dqPaths.size())};
  return &_dqPaths.back();
}

void folder_path_cache::Clear() {
  _dqPaths.clear();
  _vecIndex.clear();
  // Would otherwise point at a destroyed element. The last key may stay, since it is compared only
  // when this pointer is set.
  _pclLast = nullptr;
}

const char* report_formatter::file_path(const NT_ClientFileHeader* pclHeader,
                                        const folder_path_cache::paths** ppclPaths) {
  // Shared empty result: *ppclPaths is valid even when the call fails, so callers can read it
  // without a null test.
  static const folder_path_cache::paths kNoPath;
  *ppclPaths = &kNoPath;
  folder_path_cache& rclCache = _clFolders;
  // Paths of trees the manager has dropped (or of another manager) go.
  if (rclCache._pclObjects != _pclObjects ||
      (_pclObjects != nullptr && rclCache._uiGeneration != _pclObjects->Generation())) {
    rclCache.Clear();
    rclCache._pclObjects = _pclObjects;
    rclCache._uiGeneration = _pclObjects != nullptr ? _pclObjects->Generation() : 0;
  }
  // A file's path is its parent's chain, built once per folder. The tree
  // hangs every header under the header's own parent id, so that id is the
  // file's parent wherever the list came from the tree.
  kstructure_mgr* pclTree = pclHeader != nullptr ? pclHeader->GetTree() : nullptr;
  folder_path_cache::key k{pclTree, pclHeader != nullptr ? pclHeader->GetParentId() : 0};
  // Only a header with a tree that is not the tree's root can be found by its parent's id; others
  // are worked out on every call.
  bool bKeyed = pclTree != nullptr && _pclObjects != nullptr && pclHeader->GetRecordId() != pclTree->_uiRootId;
  if (bKeyed) {
    // Files of one folder tend to follow each other, and this comparison spares them the table
    // lookup.
    if (rclCache._pclLast != nullptr && rclCache._clLastKey == k) {
      *ppclPaths = rclCache._pclLast;
      return SetResult(nullptr);
    }
    if (const folder_path_cache::paths* pclFound = rclCache.Find(k)) {
      rclCache._clLastKey = k;
      rclCache._pclLast = pclFound;
      *ppclPaths = pclFound;
      return SetResult(nullptr);
    }
  }
  char* pcPath = nullptr;
  const char* pc = file_path(pclHeader, &pcPath);
  if (pc == nullptr && pcPath != nullptr) {
    // Failures are not kept: they are rare and their text must stay current.
    folder_path_cache::paths clPaths{pcPath, clean_name(pcPath)};
    if (bKeyed) {
      *ppclPaths = rclCache.Add(k, std::move(clPaths));
      rclCache._clLastKey = k;
      rclCache._pclLast = *ppclPaths;
    } else {
      // There is just one such place, so the next header without a key overwrites it and a pointer
      // from an earlier call then shows the new path.
      rclCache._clUncached = std::move(clPaths);
      *ppclPaths = &rclCache._clUncached;
    }
  }
  delete[] pcPath;
  return pc;
}

const char* report_formatter::get_acl(const NT_ClientFileHeader* pclHeader,
                                      list_mgr** ppclList) {
  char* pcPath = nullptr;
  if (const char* pc = file_path(pclHeader, &pcPath)) {
    delete[] pcPath;
    return pc;
  }
  // The file name is joined straight on, without adding a separator between path and name.
  std::string strPath = std::string(pcPath) + (pclHeader->GetFileName() ? pclHeader->GetFileName() : "");
  delete[] pcPath;
  void* pv = nullptr;
  // The length passed includes the terminator.
  const char* pc = _pclObjects->get(_pclServers, _pclEntry, 24, &pv, strPath.c_str(),
                                    static_cast<int32_t>(strPath.size() + 1));
  // Handed over before the result is judged, so the caller has the list to free even when a
  // message is returned.
  if (ppclList != nullptr) *ppclList = static_cast<list_mgr*>(pv);
  return SetResult(pc);
}

const char* report_formatter::automail_owner(const NT_SecurityId& rclOwner) {
  // Copied out of the shared name buffer before the next call is made.
  std::string strOwner = owner_name(rclOwner);
  return open_automail(strOwner.c_str());
}

}  // namespace hc
