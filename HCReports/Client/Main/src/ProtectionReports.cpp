// The security reports of an object's files: file protection (files whose
// protection text holds a given text), undefined owner (files whose owner
// has no account name) and access lists (every file with the entries of its
// access list). All three run in the file-list frame of report_mgr_nt.
//
// The protection text is the file's mode as ls -l shows it (kind,
// permissions, setuid/setgid/sticky), with "+" when the file carries an
// extended access list; the owner id of an unnamed owner is its numeric
// uid.
#include "hc/Reports.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FileListCommon.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/PolicyRecords.h"
#include "hc/ReportTexts.h"
#include "hc/SecurityId.h"
#include "hc/list_mgr.h"

namespace hc {
namespace {

const char* NameOf(const NT_ClientFileHeader& h) {
  return h.GetFileName() != nullptr ? h.GetFileName() : "";
}

bool ByName(const NT_ClientFileHeader& a, const NT_ClientFileHeader& b) {
  return std::strcmp(NameOf(a), NameOf(b)) < 0;
}

// A comma-delimited field: the text in double quotes, quotes doubled.
std::string Quoted(const std::string& s) { return csv_field(s.c_str()); }

// The text of an 80-byte policy field (it need not be terminated).
std::string BlockText(const char* pc, size_t n) { return std::string(pc, strnlen(pc, n)); }

}  // namespace

std::string ProtectionText(const NT_FileHeader& rclHeader) {
  static const char kKinds[] = "?-dlcbps";
  uint16_t usKind = rclHeader.GetModeKind();
  if (usKind == NT_FileHeader::kModeNone) {
    // A header without a mode (a server that does not send one): the kind
    // from the attributes, the permissions unknown.
    return std::string(rclHeader.IsDirectory() ? "d" : "-") + "?????????";
  }
  uint16_t p = rclHeader.GetPermissions();
  std::string s(10, '-');
  s[0] = kKinds[usKind];
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (p & (0400 >> i)) s[1 + i] = rwx[i];
  }
  if (p & 04000) s[3] = (p & 0100) ? 's' : 'S';
  if (p & 02000) s[6] = (p & 0010) ? 's' : 'S';
  if (p & 01000) s[9] = (p & 0001) ? 't' : 'T';
  if (rclHeader.HasExtendedAcl()) s += '+';
  return s;
}

std::string OwnerIdText(const KSID& rclOwner) {
  uint32_t n = rclOwner._uiLength;
  const uint8_t* b = rclOwner._aucSid;
  if (n < 8 || n > KSID::kMaxLength || b[0] != 1 || 8u + 4u * b[1] > n) return "<none>";
  uint64_t ullAuthority = 0;
  for (int i = 2; i < 8; ++i) ullAuthority = (ullAuthority << 8) | b[i];
  std::vector<uint32_t> sub;
  for (int i = 0; i < b[1]; ++i) {
    uint32_t v = 0;
    std::memcpy(&v, b + 8 + 4 * i, 4);
    sub.push_back(v);
  }
  // A user of this system (S-1-22-1-uid): its numeric uid.
  if (ullAuthority == 22 && sub.size() == 2 && sub[0] == 1) return std::to_string(sub[1]);
  std::string s = "S-1-" + std::to_string(ullAuthority);
  for (uint32_t v : sub) s += "-" + std::to_string(v);
  return s;
}

const char* ProtectionReport(report_mgr_nt* m, int32_t iPass) {
  PolBlockText& rclForm = m->nt_form()->common.protection;
  std::string strWanted = BlockText(rclForm.text, sizeof rclForm.text);
  static const char* const kLabels[] = {"Kb", "Files", nullptr};
  report_totals clTotals(kLabels);

  file_list_report r;
  r.short_name = "protection";
  r.title = "File Protection Report";
  static const std::string kHeading =
      FormatText("%-20s | %-32s | %-64s", "Protection Mask", "File", "Directory");
  static const std::string kCsvHeading =
      FormatText("\"%s\",\"%s\",\"%s\"", "Protection Mask", "File", "Directory");
  r.headings[0] = kHeading.c_str();
  r.csv_headings[0] = kCsvHeading.c_str();
  r.per_owner_pass = true;
  r.less = ByName;
  r.test = [&](const NT_ClientFileHeader& h) {
    return ProtectionText(h).find(strWanted) != std::string::npos;
  };
  r.line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string&) {
    return FormatText("%-20s | %-32s | %-64s", ProtectionText(h).c_str(),
                      filelist::Column(clean_name(NameOf(h)), 32).c_str(), filelist::Column(strDir, 64).c_str());
  };
  r.csv_line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string&) {
    return Quoted(ProtectionText(h)) + "," + Quoted(NameOf(h)) + "," + Quoted(strDir);
  };
  r.count = [&](const NT_ClientFileHeader& h) {
    clTotals.add(0, SizeInKb(h.GetFileSize64()));
    clTotals.add(1, 1);
  };
  r.totals_line = [&] { return clTotals.format(); };
  r.reset_counters = [&] { clTotals.reset(0); };
  return m->run_file_list_report(&rclForm.block, r, iPass);
}

const char* UndefinedOwnerReport(report_mgr_nt* m, int32_t iPass) {
  static const char* const kLabels[] = {"Kb", "Files", nullptr};
  report_totals clTotals(kLabels);

  file_list_report r;
  r.short_name = "undefined_o";
  r.title = "Undefined OWNER Report";
  r.subtitle = "All Files with a UID not defined to the system";
  static const std::string kHeading =
      FormatText("%10s | %10s | %-32s | %-64s", "UID", "Size Kb", "Name", "Directory");
  static const std::string kCsvHeading =
      FormatText("\"%s\",\"%s\",\"%s\",\"%s\"", "UID", "Size Kb", "Name", "Directory");
  r.headings[0] = kHeading.c_str();
  r.csv_headings[0] = kCsvHeading.c_str();
  r.less = ByName;
  // Listed only when the server answered and gave no name: an owner whose
  // look-up failed is not called undefined.
  r.test = [m](const NT_ClientFileHeader& h) {
    const char* pcName = m->user_id_to_name(&h);
    bool bUnnamed = std::strcmp(pcName, report_formatter::kUnmappedOwner) == 0;
    if (m->result() != nullptr) {
      ErrorState::Reset(GlobalErrorState());
      return false;
    }
    return bUnnamed;
  };
  r.line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string&) {
    return FormatText("%10.10s | %10llu | %-32s | %-64s", OwnerIdText(h.GetOwner()).c_str(),
                      static_cast<unsigned long long>(SizeInKb(h.GetFileSize64())),
                      filelist::Column(clean_name(NameOf(h)), 32).c_str(), strDir.c_str());
  };
  r.csv_line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string&) {
    return clean_name(OwnerIdText(h.GetOwner()).c_str()) + "," +
           std::to_string(SizeInKb(h.GetFileSize64())) + "," + Quoted(NameOf(h)) + "," +
           Quoted(strDir);
  };
  r.count = [&](const NT_ClientFileHeader& h) {
    clTotals.add(0, SizeInKb(h.GetFileSize64()));
    clTotals.add(1, 1);
  };
  r.totals_line = [&] { return clTotals.format(); };
  r.reset_counters = [&] { clTotals.reset(0); };
  return m->run_file_list_report(&m->nt_form()->common.undefined_o, r, iPass);
}

const char* AclsReport(report_mgr_nt* m, int32_t iPass) {
  static const char* const kLabels[] = {"Chars", "Files", nullptr};
  report_totals clTotals(kLabels);
  // The entries of the header the test read last (the frame writes a
  // header's lines right after testing it).
  const NT_ClientFileHeader* pclRead = nullptr;
  std::vector<std::string> vecEntries;

  file_list_report r;
  r.short_name = "acls";
  r.title = "File Acl Report";
  static const std::string kHeading = FormatText("%-32s | %-64s", "File", "Directory");
  static const std::string kCsvHeading = FormatText("\"%s\",\"%s\"", "File", "Directory");
  r.headings[0] = kHeading.c_str();
  r.csv_headings[0] = kCsvHeading.c_str();
  r.less = ByName;
  r.test = [&](const NT_ClientFileHeader& h) {
    pclRead = &h;
    vecEntries.clear();
    list_mgr* pclList = nullptr;
    if (m->get_acl(&h, &pclList) != nullptr || pclList == nullptr) {
      // Entries that cannot be read: the file is not listed.
      ErrorState::Reset(GlobalErrorState());
      return false;
    }
    for (const char* p = pclList->first(); p == nullptr; p = pclList->next()) {
      void* pv = nullptr;
      if (pclList->current(&pv) != nullptr || pv == nullptr) break;
      vecEntries.emplace_back(static_cast<const char*>(pv));
    }
    // A volume without access lists answers with the one text "Undefined".
    if (vecEntries.size() == 1 && vecEntries[0] == "Undefined") vecEntries.clear();
    return !vecEntries.empty();
  };
  r.line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string&) {
    return FormatText("%-32s | %-64s", filelist::Column(clean_name(NameOf(h)), 32).c_str(),
                      filelist::Column(strDir, 64).c_str());
  };
  r.more_lines = [&](const NT_ClientFileHeader& h) {
    std::vector<std::string> v;
    if (pclRead == &h) {
      for (const std::string& e : vecEntries) v.push_back(FormatText("%10s %-64s", "", clean_name(e.c_str()).c_str()));
    }
    v.insert(v.end(), 3, std::string());
    return v;
  };
  r.csv_line = [](const NT_ClientFileHeader& h, const std::string& strDir, const std::string&) {
    return Quoted(NameOf(h)) + "," + Quoted(strDir);
  };
  r.count = [&](const NT_ClientFileHeader& h) {
    clTotals.add(0, h.GetFileSize64() / 1024);
    clTotals.add(1, 1);
  };
  r.totals_line = [&] { return clTotals.format(); };
  r.reset_counters = [&] { clTotals.reset(0); };
  return m->run_file_list_report(&m->nt_form()->acls.block, r, iPass);
}

}  // namespace hc
