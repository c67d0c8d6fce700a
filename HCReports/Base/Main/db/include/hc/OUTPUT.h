// OUTPUT: the report engine's output channel for one producer (a report, a
// policy run): one text output file at a time, lines on the standard
// output, mailing the output file, and audit events stored in the engine's
// audit table and announced to an outside listener through the mailslot
// "\\.\mailslot\hcevent_mailslot" (its record id, 4 bytes little-endian,
// one message per event; a missing listener is not an error).
//
// Output files are written with CR LF line ends. Failures are recorded in
// the engine's error state; see each operation.
//
// Not safe across threads: an OUTPUT belongs to one producer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "hc/MailInfo.h"

namespace hc {

class DBMS;

class OUTPUT {
 public:
  // Takes the lines of an output file as they are written, each as a
  // reader of the file would get it back: without its line feed and the
  // one carriage return before it. The tap belongs to the OUTPUT.
  class LineTap {
   public:
    virtual ~LineTap() = default;
    virtual void Line(const char* pcText, size_t uiLength) = 0;
  };

  static constexpr size_t kNameSize = 1024;
  static constexpr size_t kMaxNameLength = 255;
  static constexpr char kMailslotName[] = "\\\\.\\mailslot\\hcevent_mailslot";

  // No audit table, nothing open, empty name.
  OUTPUT();
  // Closes the file; closes and frees the audit table.
  ~OUTPUT();

  OUTPUT(const OUTPUT&) = delete;
  OUTPUT& operator=(const OUTPUT&) = delete;

  // Opens the output file pcFileName (an engine path; an existing file is
  // truncated), or with null a new temporary "HC_RPT_*.RPT" file in the
  // engine's private "tmp" folder. Ignored while a file is open. Returns
  // null, or an error text (the static error text for a file that cannot
  // be opened, code -305; the error state's message otherwise; a name
  // longer than 255 characters is refused with -106).
  const char* open_file(const char* pcFileName);
  // With "AuditFile": opens the audit table (database type 7) unless it is
  // open. Returns null, or the error message (-104 when it cannot be made).
  const char* open_file(const char* pcAuditFile, int32_t iAudit);
  // Flushes and closes the output file when open. 0, or -407 (recorded)
  // when what was written could not all reach the file (a full disk, an
  // exceeded quota, an I/O error).
  int32_t close_file();
  // Closes the audit table's files when there is one. 0.
  int32_t close_audit_file();
  // close_file, then removes the file of that name; the name stays set.
  // 0, or -402 (recorded) when the file cannot be removed.
  int32_t delete_file();
  // Writes pcText to the standard output and flushes.
  void display(const char* pcText);
  // Writes pcText and a line end to the output file. 0, or -410 (recorded)
  // when no file is open, -407 when the write fails.
  int32_t write_line(const char* pcText);
  // Closes the output file and mails it (or the attachment the caller's
  // mail information names) with NTMailMapi; a file that could not be
  // written whole is not mailed. A failure is written to the standard
  // error stream and the error state is reset.
  void mail(const MailInfo& rMailInfo);
  // Stores one audit event (message at most 1,023 characters, name at most
  // iNameLength and 64 characters, text at most 64, type) in the audit
  // table and announces its record id on the mailslot. Returns 0 when
  // stored (whether or not anybody listens), else the error code; a failure
  // is also written to the standard error stream. The error state is reset.
  int32_t output_file(const char* pcMessage, const char* pcName, int32_t iNameLength,
                      const char* pcText, uint32_t uiType);

  // Gives every line written from now on to pclTap as well (the OUTPUT owns
  // it; null removes it). A write that fails, and delete_file, drop the
  // tap: what it holds is no longer what the file holds.
  void set_line_tap(std::unique_ptr<LineTap> pclTap) { _pclTap = std::move(pclTap); }
  // Hands the tap back to the caller (null when there is none).
  std::unique_ptr<LineTap> take_line_tap() { return std::move(_pclTap); }

  // The name of the open (or last opened) output file.
  const char* file_name() const { return _acFileName; }
  bool is_file_open() const { return _bFileOpen != 0; }
  // The audit table, or null before it is opened. OUTPUT owns it.
  DBMS* audit_table() { return _pclAuditTable; }

 private:
  // Flushes and closes the stream when open; false when a write failed.
  bool CloseStream();
  void Announce(uint32_t uiRecordId);

  DBMS* _pclAuditTable;
  uint8_t _bAuditOpen;
  uint8_t _bFileOpen;
  FILE* _pfOutput;
  std::unique_ptr<char[]> _pcStreamBuffer;  // the open stream's buffer, or null
  char _acFileName[kNameSize];
  std::unique_ptr<LineTap> _pclTap;
};

}  // namespace hc
