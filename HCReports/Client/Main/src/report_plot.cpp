/*
 * Collects chart points as series of X and Y values with labels and writes them as a line-oriented
 * text file next to a report. set_titles throws away the previous chart, so it has to run before
 * the first add_point; new_series then moves on to the next series and write produces the file.
 * The chosen kind decides what happens to points beyond the maximum: they are dropped, folded into
 * the last point, or all kept and summed into buckets at write time. Points only point at their
 * label text, which lives in a table shared by all series. add_point, new_series and write return
 * null on success and otherwise a message, which _pcResult also keeps.
 */
#include "hc/report_plot.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/EngineText.h"
#include "hc/ErrnoText.h"
#include "hc/ErrorState.h"
#include "hc/ReportFolder.h"
#include "hc/Utf8Cut.h"
#include "hc/list_mgr.h"

namespace hc {
namespace {

constexpr char kNoMemory[] = "REPPLOT: Insufficent Memory";
constexpr char kEmptyLabel[] = "";
constexpr char kOtherLabel[] = "Other";
// Characters of header line 0 in front of the title: the creation time.
constexpr size_t kTitleOffset = 24;

// Handed to each series list as its release function. It frees only the point, because the label
// is either a constant or a row of the label table.
void FreePoint(void** ppvData) {
  delete static_cast<report_plot_point*>(*ppvData);
  *ppvData = nullptr;
}

// Copies pcText (null: empty) into pcBuffer, cut at a character boundary.
// Line ends would break the file's one-item-per-line layout and "^"
// separates labels, so those become blanks.
void CopyChartText(char* pcBuffer, size_t szBuffer, const char* pcText, bool bLabel) {
  Utf8CopyCut(pcBuffer, szBuffer, pcText != nullptr ? pcText : "");
  for (char* p = pcBuffer; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n' || (bLabel && *p == '^')) *p = ' ';
  }
}

// The error number is passed in because calls made after the failure, such as close, may change
// errno. The local string ends with this function, so callers must get the pointer that
// SetStaticMessage returns.
const char* SystemFailure(const char* pcWhat, int iErrno) {
  std::string strText = std::string("REPPLOT:") + pcWhat + " - " + GetErrnoString(iErrno);
  return SetStaticMessage(strText.c_str());
}

// Writes the values of one series, "%f" each, separated by one blank; a
// series shorter than iCount is filled with zeros so every block holds the
// number of values that the ARRAY line announces.
void WriteValues(FILE* pf, list_mgr* pclPoints, int32_t iCount, bool bX) {
  int32_t iWritten = 0;
  void* pv = nullptr;
  if (pclPoints != nullptr && pclPoints->first() == nullptr) {
    do {
      // The count is tested before printing, so a series longer than iCount is cut. With iCount 3,
      // a series holding only 2 gives "2.000000 0.000000 0.000000".
      if (iWritten == iCount || pclPoints->current(&pv) != nullptr) break;
      const report_plot_point* pclPoint = static_cast<const report_plot_point*>(pv);
      std::fprintf(pf, "%s%f", iWritten == 0 ? "" : " ",
                   static_cast<double>(bX ? pclPoint->x : pclPoint->y));
      ++iWritten;
    } while (pclPoints->next() == nullptr);
  }
  for (; iWritten < iCount; ++iWritten) std::fprintf(pf, "%s%f", iWritten == 0 ? "" : " ", 0.0);
  std::fputc('\n', pf);
}

}  // namespace

// Works in place: trailing blanks are overwritten and the result points past the leading ones, so
// the buffer must be writable and the result must not be freed. "  ab " becomes "  ab" and the
// returned pointer starts at "ab". Only blanks count, not tabs.
char* trim_blanks(char* pcText) {
  if (pcText == nullptr) return nullptr;
  size_t szLength = std::strlen(pcText);
  while (szLength > 0 && pcText[szLength - 1] == ' ') pcText[--szLength] = '\0';
  while (*pcText == ' ') ++pcText;
  return pcText;
}

// A maximum outside 1 to kMaxPoints becomes kMaxPoints. MakeBuckets depends on this: it divides by
// the maximum and uses it as the bucket count for an array of kMaxPoints sums.
report_plot::report_plot(int32_t iMaximumPoints)
    : _pcResult(nullptr),
      _iLabelsHandedOut(0),
      _iMaximumPoints(iMaximumPoints < 1 || iMaximumPoints > kMaxPoints ? kMaxPoints
                                                                         : iMaximumPoints),
      _iKind(kKindDrop),
      _iCurrentSeries(0),
      _iFlag(1),
      _bBucketed(false),
      _fYMaximum(0),
      _fYMinimum(0),
      _fXMaximum(0),
      _fXMinimum(0) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_plot::report_plot");
  for (series_slot& rSlot : _aclSeries) rSlot = {nullptr, 0};
  std::memset(_aacLabels, 0, sizeof _aacLabels);
  _acTitle[0] = _acSecondTitle[0] = _acXText[0] = _acYText[0] = '\0';
}

report_plot::~report_plot() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_plot::~report_plot");
  DestroySeries();
}

// Points and label counter are reset together, since surviving points would see their label rows
// overwritten by the next chart. The kind and the titles stay as they are.
void report_plot::DestroySeries() {
  for (series_slot& rSlot : _aclSeries) {
    delete rSlot.points;
    rSlot = {nullptr, 0};
  }
  _iCurrentSeries = 0;
  _iLabelsHandedOut = 0;
  _bBucketed = false;
}

void report_plot::set_titles(const char* pcTitle, const char* pcSecondTitle, const char* pcXText,
                             const char* pcYText) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_plot::set_titles");
  DestroySeries();
  const char* pcFrom = "";
  // A header of 24 characters or fewer has nothing behind the creation time and gives an empty
  // title.
  if (pcTitle != nullptr && std::strlen(pcTitle) > kTitleOffset) pcFrom = pcTitle + kTitleOffset;
  CopyChartText(_acTitle, sizeof _acTitle, pcFrom, false);
  // The cut comes before the trimming because it can leave blanks at the end of the title.
  if (char* pcPage = std::strstr(_acTitle, "Page")) *pcPage = '\0';
  char* pcTrimmed = TrimWhiteSpace(_acTitle);
  // The trimmed text may start inside the same buffer, so the ranges can overlap and memmove is
  // needed; the extra byte carries the terminator.
  if (pcTrimmed != _acTitle) std::memmove(_acTitle, pcTrimmed, std::strlen(pcTrimmed) + 1);
  CopyChartText(_acSecondTitle, sizeof _acSecondTitle, pcSecondTitle, false);
  CopyChartText(_acXText, sizeof _acXText, pcXText, false);
  CopyChartText(_acYText, sizeof _acYText, pcYText, false);
  _iFlag = 1;
  // write only ever raises the Y maximum from this zero. For Y values 2 and 5 the file announces 5
  // and 0.
  _fYMaximum = _fYMinimum = _fXMaximum = _fXMinimum = 0;
}

// An unknown kind is refused and the previous one stays. Choose the kind before adding points,
// because add_point consults it for every point when it decides on storage and labels.
int32_t report_plot::set_kind(int32_t iKind) {
  if (iKind < kKindSum || iKind > kKindBuckets) return -1;
  _iKind = iKind;
  return 0;
}

// Counting stops at the first empty slot. That is enough because new_series never leaves a slot
// without a list behind.
int32_t report_plot::series_count() const {
  int32_t iCount = 0;
  while (iCount < kMaxSeries && _aclSeries[iCount].points != nullptr) ++iCount;
  return iCount;
}

// The list still belongs to this object and goes away with the next set_titles. Null means either
// a bad index or a series not yet started.
list_mgr* report_plot::series(int32_t iSeries) const {
  if (iSeries < 0 || iSeries >= kMaxSeries) return nullptr;
  return _aclSeries[iSeries].points;
}

// Rows are used up in order across all series. Once they run out, further points get the empty
// label instead of an error; a null label uses no row.
const char* report_plot::HandOutLabel(const char* pcLabel) {
  if (pcLabel == nullptr || _iLabelsHandedOut >= kLabelCount) return kEmptyLabel;
  char* pcText = _aacLabels[_iLabelsHandedOut++];
  CopyChartText(pcText, kLabelSize, pcLabel, true);
  return pcText;
}

void report_plot::FoldIntoLast(series_slot* pclSlot, report_plot_point* pclLast, float fY) {
  pclLast->label = kOtherLabel;
  switch (_iKind) {
    case kKindSum:
      pclLast->y += fY;
      break;
    case kKindAverage: {
      // The last point counts as the first value of the average.
      if (pclSlot->averaged < 1) pclSlot->averaged = 1;
      // The stored mean is multiplied back into a sum. With a last value of 4, adding 8 gives
      // (4*1+8)/2 = 6, and adding 3 then gives (6*2+3)/3 = 5.
      double dSum = static_cast<double>(pclLast->y) * pclSlot->averaged + fY;
      ++pclSlot->averaged;
      pclLast->y = static_cast<float>(dSum / pclSlot->averaged);
      break;
    }
    case kKindMinimum:
      if (fY < pclLast->y) pclLast->y = fY;
      break;
    case kKindMaximum:
      if (fY > pclLast->y) pclLast->y = fY;
      break;
    default:
      break;
  }
}

const char* report_plot::add_point(float fX, float fY, const char* pcLabel) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "report_plot::add_point");
  series_slot* pclSlot = &_aclSeries[_iCurrentSeries];
  if (pclSlot->points == nullptr) {
    pclSlot->points = new (std::nothrow) list_mgr(0, FreePoint);
    if (pclSlot->points == nullptr) return _pcResult = kNoMemory;
    pclSlot->averaged = 0;
  }
  list_mgr* pclPoints = pclSlot->points;
  // With a maximum of 10 the list takes eleven points, and the eleventh is the one that later
  // points fold into. Buckets need every point, because their width depends on the full X range.
  if (_iKind == kKindBuckets || pclPoints->count() <= _iMaximumPoints) {
    report_plot_point* pclPoint = new (std::nothrow) report_plot_point{fX, fY, kEmptyLabel};
    if (pclPoint == nullptr) return _pcResult = kNoMemory;
    if (_iKind != kKindBuckets) pclPoint->label = HandOutLabel(pcLabel);
    if (const char* pcFailed = pclPoints->append(pclPoint)) {
      // The list owns the point only after a successful append, so it is freed here.
      delete pclPoint;
      return _pcResult = pcFailed;
    }
    return _pcResult = nullptr;
  }
  if (_iKind == kKindDrop) return _pcResult = nullptr;
  void* pvLast = nullptr;
  if (pclPoints->last() == nullptr && pclPoints->current(&pvLast) == nullptr) {
    FoldIntoLast(pclSlot, static_cast<report_plot_point*>(pvLast), fY);
  }
  return _pcResult = nullptr;
}

// Calling this before the current series has a list changes nothing, so repeated calls leave no
// gaps. When the slots are used up the current series stays, and later points still go there.
const char* report_plot::new_series() {
  if (_aclSeries[_iCurrentSeries].points == nullptr) return _pcResult = nullptr;
  if (_iCurrentSeries + 1 >= kMaxSeries) {
    return _pcResult = "REPPLOT: no room for another series";
  }
  ++_iCurrentSeries;
  return _pcResult = nullptr;
}

void report_plot::FindXLimits() {
  bool bFirst = true;
  for (int32_t i = 0; i < series_count(); ++i) {
    list_mgr* pclPoints = _aclSeries[i].points;
    void* pv = nullptr;
    for (const char* pc = pclPoints->first(); pc == nullptr; pc = pclPoints->next()) {
      pclPoints->current(&pv);
      float fX = static_cast<const report_plot_point*>(pv)->x;
      // The first point sets both limits whatever they held before, so values from an earlier run
      // do not leak in.
      if (bFirst || fX < _fXMinimum) _fXMinimum = fX;
      if (bFirst || fX > _fXMaximum) _fXMaximum = fX;
      bFirst = false;
    }
  }
}

// Replaces the points of every series with one point per bucket, whose X is the bucket number and
// whose Y is the sum. All series share the same limits and width, so their values line up.
const char* report_plot::MakeBuckets() {
  FindXLimits();
  // The width is a whole number; a width of 0 (or a range that is no
  // number) puts every point into one bucket.
  double dWidth = std::trunc((static_cast<double>(_fXMaximum) - _fXMinimum) / _iMaximumPoints);
  int32_t iBuckets = _iMaximumPoints;
  // The negated comparison also catches a width that is not a number, for which every comparison
  // is false.
  if (!(dWidth > 0) || !std::isfinite(dWidth)) {
    dWidth = 0;
    iBuckets = 1;
  }
  for (int32_t b = 0; b < iBuckets; ++b) {
    double dStart = _fXMinimum + b * dWidth;
    std::snprintf(_aacLabels[b], kLabelSize, b + 1 < iBuckets ? "< %.2f" : "Over %.2f", dStart);
  }
  // Bucket labels take the table from row 0. Points added under the bucket kind carry the empty
  // label and hold no rows.
  _iLabelsHandedOut = iBuckets;
  for (int32_t i = 0; i < series_count(); ++i) {
    list_mgr* pclPoints = _aclSeries[i].points;
    float afSums[kMaxPoints] = {};
    void* pv = nullptr;
    for (const char* pc = pclPoints->first(); pc == nullptr; pc = pclPoints->next()) {
      pclPoints->current(&pv);
      const report_plot_point* pclPoint = static_cast<const report_plot_point*>(pv);
      // For X from 0 to 95 and a maximum of 10 the width is 9, not 9.5. X 20 falls into bucket 2,
      // while 95 gives 10 and is held in the last bucket, 9.
      double dBucket = dWidth > 0 ? std::trunc((pclPoint->x - _fXMinimum) / dWidth) : 0;
      int32_t iBucket = 0;
      // The limit is checked while the value is still a double, since converting one too large for
      // the integer is undefined. Negative values and non-numbers end in bucket 0.
      if (dBucket >= iBuckets - 1) {
        iBucket = iBuckets - 1;
      } else if (dBucket > 0) {
        iBucket = static_cast<int32_t>(dBucket);
      }
      afSums[iBucket] += pclPoint->y;
    }
    // The sums must be complete by now, because this frees the points they were read from.
    pclPoints->delete_all();
    for (int32_t b = 0; b < iBuckets; ++b) {
      report_plot_point* pclPoint =
          new (std::nothrow) report_plot_point{static_cast<float>(b), afSums[b], _aacLabels[b]};
      if (pclPoint == nullptr) return kNoMemory;
      if (const char* pcFailed = pclPoints->append(pclPoint)) {
        delete pclPoint;
        return pcFailed;
      }
    }
  }
  // Keeps a second write from bucketing the bucket points again.
  _bBucketed = true;
  return nullptr;
}

const char* report_plot::write(const char* pcReportFileName) {
  static constexpr char kFn[] = "report_plot::write";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  int32_t iSeries = series_count();
  bool bAnyPoint = false;
  for (int32_t i = 0; i < iSeries; ++i) bAnyPoint |= _aclSeries[i].points->count() > 0;
  // A chart without points counts as success and creates no file, even when the name is missing.
  if (!bAnyPoint) return _pcResult = nullptr;
  if (pcReportFileName == nullptr || pcReportFileName[0] == '\0' || pcReportFileName[0] == ';') {
    return _pcResult = "REPPLOT: Missing chart file name";
  }
  // Only the part before the first ";" is used: "SALES;1" becomes "SALESXRT".
  std::string strName(pcReportFileName, std::strcspn(pcReportFileName, ";"));
  strName += "XRT";
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "chart data file '%s'",
                          strName.c_str());
  std::string strHost = EngineHostPath(strName.c_str());
  // Beside the report, in a folder its user may write: never through a link.
  int iFd = OpenReportFileForWriting(strHost);
  FILE* pf = iFd >= 0 ? ::fdopen(iFd, "w") : nullptr;
  if (pf == nullptr) {
    // errno is saved before close can change it. The descriptor is closed by hand here because
    // only a successful fdopen hands it over to the stream.
    int iErrno = errno;
    if (iFd >= 0) ::close(iFd);
    return _pcResult = SystemFailure("fopen", iErrno);
  }

  if (_iKind == kKindBuckets && !_bBucketed) {
    if (const char* pcFailed = MakeBuckets()) {
      std::fclose(pf);
      RemoveReportFile(strHost);
      return _pcResult = pcFailed;
    }
  }
  for (const char* pcText : {_acTitle, _acSecondTitle, _acXText, _acYText}) {
    char acCopy[kTitleSize];
    // trim_blanks alters its argument, so it gets a copy and the members stay intact. The
    // fixed-size copy requires each of the four texts to have at least kTitleSize bytes.
    std::memcpy(acCopy, pcText, sizeof acCopy);
    std::fprintf(pf, "#%s\n", trim_blanks(acCopy));
  }
  for (int32_t i = 0; i < iSeries; ++i) {
    list_mgr* pclPoints = _aclSeries[i].points;
    void* pv = nullptr;
    for (const char* pc = pclPoints->first(); pc == nullptr; pc = pclPoints->next()) {
      pclPoints->current(&pv);
      float fY = static_cast<const report_plot_point*>(pv)->y;
      if (fY > _fYMaximum) _fYMaximum = fY;
    }
  }
  std::fprintf(pf, "#%f\n", static_cast<double>(_fYMaximum));
  std::fprintf(pf, "#%f\n", static_cast<double>(_fYMinimum));
  // The labels name the X values, which come from the first series.
  list_mgr* pclFirst = _aclSeries[0].points;
  std::fputc('#', pf);
  void* pv = nullptr;
  bool bFirstLabel = true;
  for (const char* pc = pclFirst->first(); pc == nullptr; pc = pclFirst->next()) {
    pclFirst->current(&pv);
    std::fprintf(pf, "%s%s", bFirstLabel ? "" : "^", static_cast<const report_plot_point*>(pv)->label);
    bFirstLabel = false;
  }
  std::fputc('\n', pf);
  std::fputs("#-----------------------------------------\n", pf);
  // The first series sets the number of values for all blocks; WriteValues cuts or fills the
  // others to match.
  int32_t iPoints = pclFirst->count();
  std::fprintf(pf, "ARRAY %ld %ld\n", static_cast<long>(iSeries), static_cast<long>(iPoints));
  std::fputs("#X-values\n", pf);
  WriteValues(pf, pclFirst, iPoints, true);
  for (int32_t i = 0; i < iSeries; ++i) {
    std::fprintf(pf, "#Y-values %ld\n", static_cast<long>(i + 1));
    WriteValues(pf, _aclSeries[i].points, iPoints, false);
  }
  // Flushing first brings out errors of buffered output, such as a full disk, while errno still
  // describes them.
  bool bWritten = std::fflush(pf) == 0 && !std::ferror(pf);
  int iErrno = errno;
  // fclose stands first in the condition so that it runs in every case; its own error is reported
  // only if nothing failed earlier.
  if (std::fclose(pf) != 0 && bWritten) {
    bWritten = false;
    iErrno = errno;
  }
  if (!bWritten) {
    // An incomplete file is removed so that no reader takes it for a finished chart.
    RemoveReportFile(strHost);
    return _pcResult = SystemFailure("fwrite", iErrno);
  }
  return _pcResult = nullptr;
}

}  // namespace hc
