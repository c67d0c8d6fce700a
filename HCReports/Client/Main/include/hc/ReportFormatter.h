// report_formatter: the output side of the report manager. Keeps the page
// layout and the header lines, writes the fixed-width text report page by
// page, opens the comma-delimited and HTML copies, the per-owner automatic
// mail outputs and the named output of a post-report script, names the
// report files, and records every output in the result lists that the
// policy engine processes after the run.
//
// Report files are written with CR LF line ends (OUTPUT). Every time comes
// from the system's one clock (GvNow), read in local time.
//
// Text that comes from outside (file, folder, owner and object names) goes
// through clean_name before it reaches a report line: a "|" can never add a
// column, a control character never a line or page break, and a run of the
// report's marker characters never a forged header, separator or footer.
// Comma-delimited fields are quoted with csv_field.
//
// Operations that can fail leave their result in result() and return it:
// null for success, else the engine's static error text or the error
// state's message.
//
// Not safe across threads: one formatter serves one report run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <deque>
#include <vector>

#include "hc/MailInfo.h"

namespace hc {

class OUTPUT;
class DBMS;
class list_mgr;
class object_mgr;
class Server_Communication_interface;
class NT_ClientFileHeader;
class NT_SecurityId;
class KSID;
struct object_entry;
struct policy_report_structure_nodef;
class report_mgr_nt;

// One output of a report run (an element of the run's output list): the
// mail flag, the To list, and one of a text, comma-delimited or HTML
// output, which the record owns.
struct report_output {
  static constexpr size_t kToListSize = 259;

  report_output();
  // Destroys the output it holds (the file stays on disk).
  ~report_output();
  report_output(const report_output&) = delete;
  report_output& operator=(const report_output&) = delete;

  uint8_t mail_flag;
  char to_list[kToListSize];
  OUTPUT* text;  // the text report
  OUTPUT* csv;   // the comma-delimited copy
  OUTPUT* html;  // the HTML copy (only names the file; never opened)
};

// Element destructor of output lists: destroys the record *ppv points at.
void report_output_deleter(void** ppv);

// One per-owner output for automatic mail (element of the automatic-mail
// list): the owner's name, the output (owned), and the mail settings.
struct automail_record {
  static constexpr size_t kOwnerSize = 1024;

  automail_record();
  ~automail_record();
  automail_record(const automail_record&) = delete;
  automail_record& operator=(const automail_record&) = delete;

  char owner[kOwnerSize];
  OUTPUT* output;
  MailInfo mail;
};

// Element destructor of automatic-mail lists: destroys the output, then the
// record.
void automail_record_deleter(void** ppv);

// A post-report script (element of the script list, 768 bytes): the report
// file, the script command, and a reserved empty text.
struct report_script_record {
  char report_file[256];
  char command[256];
  char reserved[256];
};
static_assert(sizeof(report_script_record) == 768);

// Totals of a report's "GRAND TOTALS" line: up to 256 labelled slots, each
// a 64-bit counter with its kind (sum, maximum, average), divisor, suffix
// and an optional value text that is shown in place of the number.
class report_totals {
 public:
  static constexpr int32_t kSlots = 256;
  static constexpr size_t kValueSize = 1024;
  enum : int32_t { kSum = 0, kMaximum = 1, kAverage = 3 };

  // The labels, in order, ended by a null entry (at most kSlots). The
  // texts must outlive the accumulator.
  explicit report_totals(const char* const* ppcLabels);
  // Every counter to ullStart, kind sum, divisor 0, suffix and value text
  // empty.
  void reset(uint64_t ullStart = 0);
  // Adds to slot iSlot (kind sum). Out-of-range slots are ignored.
  void add(int32_t iSlot, uint64_t ullValue);
  // Keeps the larger value in slot iSlot (kind maximum).
  void max(int32_t iSlot, uint64_t ullValue);
  // Makes slot iSlot an average: counter / uiDivisor (0 when it is 0).
  void average(int32_t iSlot, uint32_t uiDivisor);
  void set_suffix(int32_t iSlot, const char* pcSuffix);
  void set_value_text(int32_t iSlot, const char* pcText);
  uint64_t value(int32_t iSlot) const;
  // The totals text: per labelled slot "<value>-<label><suffix>  " (or
  // "<value text>-<label>  " when the slot has a value text).
  std::string format() const;

 private:
  struct slot {
    uint64_t counter;
    const char* label;
    std::string suffix;
    int32_t kind;
    uint32_t divisor;
    std::string value_text;
  };
  slot _aclSlots[kSlots];
  int32_t _iUsed;
};

class kstructure_mgr;

// Directory paths of the file list of the object manager's trees, by tree
// and parent id, so the files of a folder share one path build. Kept while
// the manager keeps its trees (the same manager and generation).
class folder_path_cache {
 public:
  // A folder's path as built, and cleaned for a report line.
  struct paths {
    std::string path;
    std::string shown;
  };
  struct key {
    const kstructure_mgr* tree;
    uint32_t parent;
    bool operator==(const key& o) const { return tree == o.tree && parent == o.parent; }
  };
  struct key_hash {
    size_t operator()(const key& k) const {
      return std::hash<const void*>()(k.tree) ^ (static_cast<size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
    }
  };

 private:
  friend class report_formatter;
  // One place of the index: a folder's key and 1 + its place in _dqPaths
  // (0: an empty place).
  struct slot {
    const kstructure_mgr* tree;
    uint32_t parent;
    uint32_t index;
  };
  // The folder's paths, or null.
  const paths* Find(const key& k) const;
  // Keeps the folder's paths (not yet kept) and gives where they are.
  const paths* Add(const key& k, paths&& clPaths);
  void Clear();
  size_t Place(const key& k) const;

  // The paths in the order built (a deque: they never move), and an
  // open-addressing index of them, a power of two places at most half full:
  // one probe of a small table, where a node-based map took two scattered
  // reads for every line of a report.
  std::deque<paths> _dqPaths;
  std::vector<slot> _vecIndex;
  // The last folder asked for: the files of a sorted list mostly come folder
  // by folder, and this spares the index for all but the first.
  key _clLastKey{nullptr, 0};
  const paths* _pclLast = nullptr;  // in _dqPaths, or null
  paths _clUncached;  // a path that has no key (no tree, the root's id)
  const object_mgr* _pclObjects = nullptr;  // whose trees the paths are of
  uint32_t _uiGeneration = 0;
};

class report_formatter {
 public:
  static constexpr int32_t kHeaderLines = 66;
  static constexpr size_t kHeaderLineSize = 1024;
  static constexpr size_t kPathSize = 1024;
  // Shown for an owner whose id maps to no account name, wherever an owner
  // name is shown.
  static constexpr char kUnmappedOwner[] = "<User Id Could Not Be Mapped>";

  // Creation time now; layout 66 lines of 132 columns, margins 3/3/0/0; no
  // outputs, no lists.
  report_formatter();
  // Closes and frees the named output and the trend table; outputs held by
  // the result lists belong to those lists.
  virtual ~report_formatter();
  report_formatter(const report_formatter&) = delete;
  report_formatter& operator=(const report_formatter&) = delete;

  // --- run context (set by report_mgr_nt::run_reports, or by tests) ---
  // The lists the outputs, scripts and automatic mails go to (owned by the
  // caller). A null list records nothing of that kind.
  void set_lists(list_mgr* pclOutputs, list_mgr* pclScripts, list_mgr* pclAutoMail);
  void set_context(Server_Communication_interface* pclServers, object_entry* pclEntry,
                   object_mgr* pclObjects);
  // The mail settings copied into every output record's To list; null for
  // none.
  void set_mail_settings(const MailInfo* pclMail);
  void set_mail_flag(uint8_t ucFlag) { _ucMailFlag = ucFlag; }
  // The caller's whole output folder (an engine path, at most 1,023
  // bytes): used for a block whose folder field is empty, so a folder too
  // long for the 80-byte field still gets its reports. Null or empty: the
  // install directory's "output" folder is used instead. Returns -106 for
  // a folder that does not fit (nothing changes), else 0.
  int32_t set_output_folder(const char* pcFolder);
  const char* output_folder() const { return _acOutputFolder; }

  // --- pages and lines ---
  void reset_headers();
  void new_page();
  void set_header_line(int32_t iLine, const char* pcText);
  void add_header_line(int32_t iLine, const char* pcText);
  const char* page_header(bool bHeader, bool bNewPage);
  const char* write_line(const char* pcText, bool bPaginate);
  const char* write_separator(char cCharacter);
  const char* write_csv_line(const char* pcText);
  const char* write_named_line(const char* pcValue, const char* pcPrefix,
                               const char* pcTemplate);
  // Makes pcText the pending user header, written before the next line.
  void set_user_header(const char* pcText);
  const char* read_user_header(const char* pcText);

  // --- files ---
  // Builds the report path of block rclBlock into report_path() (the block
  // is not changed) and returns it; ".rpt" is appended when the file name
  // (not the folder) holds no ".".
  const char* open_report(policy_report_structure_nodef* pclBlock, const char* pcShortName);
  // The path: pcFolder (empty: the output folder, see set_output_folder),
  // "\", and the base name from the short name, the entry's object part and
  // an optional local time stamp. Writes at most uiOutSize bytes; a path
  // that does not fit is refused (-106) and pcOut left empty.
  const char* build_file_name(char* pcOut, size_t uiOutSize, const char* pcFolder,
                              const char* pcShortName, const object_entry* pclEntry,
                              bool bStamp);
  const char* start_report(const char* pcName);
  const char* open_csv(const char* pcReportName);
  // Begins the HTML copy of the text output just opened (start_report), in
  // form iForm (1 text report, else columnar), made from the report's lines
  // as they are written; export_html then finishes it instead of reading
  // the report back. Where the copy cannot be begun nothing changes: the
  // copy is then made from the file, and fails, as before. Always null.
  const char* stream_html(int32_t iForm);
  // Writes the HTML copy of the closed report pcReportName: the copy
  // stream_html began for this report and form when there is one, else from
  // the report file.
  const char* export_html(const char* pcReportName, int32_t iForm);
  const char* open_named_output(policy_report_structure_nodef* pclBlock);
  const char* open_automail(const char* pcOwner);
  // Closes the text, named and comma-delimited outputs (files stay). null,
  // or the error text of the first that could not be written whole (a
  // full disk, an exceeded quota, an I/O error).
  const char* close_outputs();
  // Closes the text output only. null, or the error text as above.
  const char* close_report();
  const char* report_path() const { return _acReportPath; }

  // --- trend table ---
  const char* open_trend();
  const char* add_trend(void* pvTrendRecord);
  void close_trend();

  // --- owners and paths ---
  const char* user_id_to_name(const NT_ClientFileHeader* pclHeader);
  const char* owner_name(const NT_SecurityId& rclOwner);
  bool owner_matches(const NT_ClientFileHeader* pclHeader, const char* pcNamePart);
  // The file's directory path into *ppcText (a new 1,024-byte buffer, freed
  // with delete[] by the caller); null or an error text.
  const char* file_path(const NT_ClientFileHeader* pclHeader, char** ppcText);
  // The same path through the run's folder cache, for headers of a list the
  // object manager made from its trees: *ppclPaths points into the cache
  // (empty texts when the path fails), valid until the next call.
  const char* file_path(const NT_ClientFileHeader* pclHeader, const folder_path_cache::paths** ppclPaths);
  const char* get_acl(const NT_ClientFileHeader* pclHeader, list_mgr** ppclList);
  const char* automail_owner(const NT_SecurityId& rclOwner);

  // --- state read by the generators and tests ---
  const char* result() const { return _pcResult; }
  time_t creation_time() const { return _tCreation; }
  time_t report_time() const { return _tReport; }
  void set_report_time(time_t t) { _tReport = t; }
  int32_t page_number() const { return _iPageNumber; }
  int32_t line_count() const { return _iLineCount; }
  int32_t header_line_count() const { return _iHeaderLines; }
  const char* header_line(int32_t i) const;
  int32_t page_length() const { return _iPageLength; }
  int32_t page_width() const { return _iPageWidth; }
  OUTPUT* text_output() const { return _pclText; }
  OUTPUT* csv_output() const { return _pclCsv; }
  OUTPUT* named_output() const { return _pclNamed; }
  list_mgr* output_list() const { return _pclOutputs; }
  list_mgr* script_list() const { return _pclScripts; }
  list_mgr* automail_list() const { return _pclAutoMail; }
  object_entry* entry() const { return _pclEntry; }
  object_mgr* objects() const { return _pclObjects; }
  Server_Communication_interface* servers() const { return _pclServers; }

 protected:
  const char* SetResult(const char* pcResult) { return _pcResult = pcResult; }
  // Closes one output (none: nothing); null, or its write error's text.
  static const char* CloseOutput(OUTPUT* pclOut);
  // Appends an output record holding one of the outputs to the output list.
  const char* AppendOutputRecord(OUTPUT* pclText, OUTPUT* pclCsv, OUTPUT* pclHtml);
  const char* WriteText(const char* pcText);
  // Drops the HTML copy begun for the text output, when there is one.
  void DropHtmlStream();

  time_t _tCreation;
  char _acCreation[32];
  time_t _tReport;
  bool _bHaveMail;
  MailInfo _clMail;
  uint8_t _ucMailFlag;
  Server_Communication_interface* _pclServers;
  object_entry* _pclEntry;
  object_mgr* _pclObjects;
  list_mgr* _pclOutputs;
  list_mgr* _pclScripts;
  list_mgr* _pclAutoMail;
  OUTPUT* _pclText;   // owned by its output record
  OUTPUT* _pclNamed;  // owned by the formatter
  OUTPUT* _pclCsv;    // owned by its output record
  automail_record* _pclLastAutoMail;
  std::string _strUserHeader;
  bool _bUserHeaderPending;
  const char* _pcResult;
  char _aacHeaders[kHeaderLines][kHeaderLineSize];
  int32_t _iHeaderLines;
  int32_t _iLineCount;
  int32_t _iPageNumber;
  int32_t _iPageLength;
  int32_t _iPageWidth;
  int32_t _iTopMargin;
  int32_t _iBottomMargin;
  int32_t _iLeftMargin;
  int32_t _iRightMargin;
  DBMS* _pclTrend;
  char _acOwnerName[1024];
  folder_path_cache _clFolders;
  char _acOutputFolder[kPathSize];
  char _acReportPath[kPathSize];
};

// The length of the longest file name among the NT client file headers of
// pclList (0 for none).
int32_t longest_name(list_mgr* pclList);
// The text from the last "." of pcName on, or "" (a pointer into pcName).
const char* file_extension(const char* pcName);
// Removes every character that is not an ASCII letter or digit, in place.
char* keep_alphanumerics(char* pcText);
// Removes trailing blanks in place.
char* trim_trailing_blanks(char* pcText);
// "%" matches any one character, "*" any run up to the next "." or ";" or
// the pattern's next character.
bool match_wildcard(const char* pcPattern, const char* pcName);

// A name made safe for a report line: "|" becomes "!", control characters
// and bytes of invalid UTF-8 become "?", and a run of "-", "_" or "=" is
// broken with "." before it reaches ten characters.
std::string clean_name(const char* pcName);
// clean_name(pcName) as text: pcName itself when it needs no change, else
// the cleaned name, kept in rstrScratch (valid until it changes).
const char* clean_name_text(const char* pcName, std::string& rstrScratch);
// One comma-delimited field: the cleaned text in double quotes, quotes
// doubled.
std::string csv_field(const char* pcText);
// Appends csv_field(pcText) to rstrOut.
void append_csv_field(std::string& rstrOut, const char* pcText);
// The copy's name of report file pcReportName: cut at its first ";", the
// extension of its file name (from the last "." of the last part; a "." in
// a folder does not count) replaced by pcExtension, or pcExtension appended.
std::string export_file_name(const char* pcReportName, const char* pcExtension);
// The 32-bit value of a 64-bit figure, clamped at 0xFFFFFFFF (for the
// trend record's 32-bit fields).
inline uint32_t clamp_u32(uint64_t ull) {
  return ull > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ull);
}

}  // namespace hc
