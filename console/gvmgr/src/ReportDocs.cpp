// What the two usage report documents share.
#include "ReportDocs.h"

#include <cstdio>
#include <new>

#include "Resources.h"
#include "console/ConsoleHelpers.h"
#include "console/ErrorText.h"
#include "gv/GravonelBaseDbRec.h"
#include "ui/Prompt.h"

namespace gvmgr {

// For "\\srv\vol\dir" rest is "srv\vol\dir" and slash is 3, so the computer is "srv" and the
// object "vol\dir".
bool ParseReportScope(const std::string& scope, std::string* computer, std::string* object) {
  if (scope.size() < 3 || scope[0] != '\\' || scope[1] != '\\') return false;
  const std::string rest = scope.substr(2);
  const size_t slash = rest.find('\\');
  // A third backslash straight after the first two leaves no computer name. The outputs are
  // written only past this test.
  if (slash == 0) return false;
  *computer = rest.substr(0, slash);
  *object = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  return true;
}

std::vector<std::string> SplitComputerList(const std::string& computers) {
  std::vector<std::string> names;
  size_t start = 0;
  // For "a;;b" the pieces are "a", an empty one dropped by semi > start, and "b". Each pass moves
  // start beyond semi, so the loop ends even when the text is empty.
  while (start <= computers.size()) {
    size_t semi = computers.find(';', start);
    if (semi == std::string::npos) semi = computers.size();
    if (semi > start) names.push_back(computers.substr(start, semi - start));
    start = semi + 1;
  }
  return names;
}

namespace {

std::string ListBytes(uint64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  // FormatBytes rewrites the digits in place, so the buffer has room for more than the 20 digits
  // of the largest value.
  FormatBytes(text, sizeof text);
  return text;
}

}  // namespace

void FillNumberColumns(const gv::GravonelBaseDbRec& record, std::string (&columns)[8]) {
  char text[64] = "";
  record.GetPermQuotaWKB(text);
  columns[2] = text;
  text[0] = 0;
  record.GetOverDraftWKB(text);
  columns[3] = text;
  columns[4] = ListBytes(record.GetUsedQuota());
  columns[5] = ListBytes(record.GetHighWaterMark());
}

// The highwater of a total is the sum of its entries' marks, not a peak measured for the owner as
// a whole.
void AddRecordNumbers(gv::GravonelBaseDbRec& total, const gv::GravonelBaseDbRec& entry) {
  total.SetPermQuota(total.GetPermQuota() + entry.GetPermQuota());
  total.SetOverDraft(total.GetOverDraft() + entry.GetOverDraft());
  total.SetUsedQuota(total.GetUsedQuota() + entry.GetUsedQuota());
  total.SetHighWaterMark(total.GetHighWaterMark() + entry.GetHighWaterMark());
}

std::string FetchFailureText(uint32_t status, const std::string& computer) {
  char text[1024] = "";
  GetErrorText(status, text, sizeof text);
  text[sizeof text - 1] = 0;
  return std::string(text) + "Unable to retrieve data from server " + computer + ".";
}

bool FetchWithMemoryGuard(const std::function<bool()>& fetch) {
  // Only std::bad_alloc is turned into a message and false; other exceptions pass on to the
  // caller.
  try {
    return fetch();
  } catch (const std::bad_alloc&) {
    ui::MessageBox(Str(IDS_NO_MEMORY));
    return false;
  }
}

}  // namespace gvmgr
