// GVHCCli: the exported entry of the report engine. GVHCCli::Execute makes
// the standard storage reports on one file-system object: the caller names
// the reports by keyword, the object, the output folder, the mail settings
// and the output forms; the call builds a Windows NT report policy (type 20)
// and runs it through the client interface.
//
// Not reentrant: the library keeps library-wide state (error state, trace
// log, static texts, the last-run record). One call at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>


class GVHCCli {
 public:
  // Sizes of the caller's buffers.
  static constexpr size_t kObjectNameSize = 260;
  static constexpr size_t kOutputDirectorySize = 260;
  static constexpr size_t kErrorTextSize = 1024;

  // Both clear the library's current-object-list pointer.
  GVHCCli();
  ~GVHCCli();
  GVHCCli& operator=(const GVHCCli&) = default;

  // Keywords (case-sensitive substrings of pcReportList): "NEWFILES",
  // "AGEDFILES", "DUPLICATES", "LARGE", "DIRUSAGE", "SUMMARY", "UICUSAGE",
  // "LASTACCESS". pcObjectName (260 bytes) gets "*.*" or "\*.*" appended
  // for a folder; an empty pcOutputDirectory (260 bytes) is filled with
  // the current directory. Results: 0 the policy ran; 1 the run failed and
  // pcErrorText (1,024 bytes) holds the text; 8 out of memory.
  uint32_t Execute(const char* pcReportList, char* pcObjectName, char* pcOutputDirectory,
                   const char* pcUserToMail, const char* pcSubject, const char* pcCCToMail,
                   const char* pcMailPassword, const char* pcMailProfile, uint32_t lhSession,
                   int bHtml, int bCsv, char* pcErrorText);

  // With on, every report of the next Execute calls gets the date and time
  // in its file name, so a later run never overwrites an earlier report.
  void StampReportNames(bool on) { _bStampNames = on; }

 private:
  bool _bStampNames = false;
};

namespace hc {
class list_mgr;
// The object list the last GVHCCli::Execute built (owned by the client
// interface's last-run record), or null.
list_mgr* CurrentObjectList();
// Makes the library's trace log ("CLIMain.dtlog") and error state once.
void EnsureLibraryObjects();
}  // namespace hc
