// report_plot: the chart data of one report. A report generator adds the
// points it wants charted while it writes its lines, then writes them beside
// the text report as a chart data file in the ARRAY text layout: four title
// lines, the Y limits, the point labels, then "ARRAY <series> <points>", the
// X values of the first series and the Y values of every series.
//
// Up to 20 series of points; each series keeps at most the maximum number of
// points plus one. What happens to points beyond that depends on the chart
// kind: they are added into, averaged into, or give the minimum or maximum
// of the last point (relabelled "Other"), or they are dropped. Kind 5 keeps
// every point and sorts them into value buckets before writing.
//
// Operations that can fail return the engine's static error text (see
// SetStaticMessage); null means success. Not safe across threads: one
// report generator uses one chart.
#pragma once

#include <cstdint>

namespace hc {

class list_mgr;

// One point of a series. The label belongs to the chart (one of its label
// texts or a constant); it is never null.
struct report_plot_point {
  float x;
  float y;
  const char* label;
};

class report_plot {
 public:
  static constexpr int32_t kMaxSeries = 20;
  static constexpr int32_t kMaxPoints = 64;
  static constexpr int32_t kLabelCount = 64;
  static constexpr int32_t kLabelSize = 256;
  static constexpr int32_t kTitleSize = 1024;

  // Chart kinds: what a point beyond the maximum does.
  enum : int32_t {
    kKindSum = 0,      // added into the last point
    kKindAverage = 1,  // averaged into the last point
    kKindMinimum = 2,  // the last point keeps the smaller y
    kKindMaximum = 3,  // the last point keeps the larger y
    kKindDrop = 4,     // dropped (the default)
    kKindBuckets = 5,  // no maximum; points are sorted into buckets on write
  };

  // An empty chart of kind 4. iMaximumPoints outside 1-64 becomes 64.
  explicit report_plot(int32_t iMaximumPoints);
  // Frees every series and its points.
  ~report_plot();

  report_plot(const report_plot&) = delete;
  report_plot& operator=(const report_plot&) = delete;

  // Frees every series and sets the titles: the title is pcTitle from its
  // 25th character on (a report's header line 0 holds the creation time in
  // front), cut at "Page" and stripped of white space; the second title, X
  // and Y texts are copied as they are. Each is cut to 1,023 bytes at a
  // character boundary; null counts as empty. The Y and X limits become 0.
  void set_titles(const char* pcTitle, const char* pcSecondTitle, const char* pcXText,
                  const char* pcYText);

  // Appends a point to the current series (or folds it into the last point,
  // see the class comment). pcLabel may be null (no label); a label is cut
  // to 255 bytes at a character boundary. Points beyond the 64th label get
  // an empty label. Returns "REPPLOT: Insufficent Memory" when a series or
  // point cannot be allocated.
  const char* add_point(float fX, float fY, const char* pcLabel);

  // Starts the next series; later points go there. A current series without
  // points stays current. Returns an error text when all 20 series are used.
  const char* new_series();

  // Writes the chart data file: pcReportFileName cut at its first ";" with
  // "XRT" appended. A chart without points writes nothing and succeeds.
  // Returns "REPPLOT:fopen - <system text>" when the file cannot be made,
  // "REPPLOT:fwrite - <system text>" when it cannot be written whole (the
  // partial file is removed), or an error text for a missing name.
  const char* write(const char* pcReportFileName);

  // The chart kind (0-5; other values are refused and return -1).
  int32_t set_kind(int32_t iKind);
  int32_t kind() const { return _iKind; }
  int32_t maximum_points() const { return _iMaximumPoints; }

  // The Y limits written to the file; write raises the maximum to the
  // largest y value.
  void set_y_maximum(float fY) { _fYMaximum = fY; }
  void set_y_minimum(float fY) { _fYMinimum = fY; }

  // The titles as set_titles stored them (owned by the chart).
  const char* title() const { return _acTitle; }
  const char* second_title() const { return _acSecondTitle; }
  const char* x_text() const { return _acXText; }
  const char* y_text() const { return _acYText; }

  // The number of series that hold points, and the points of series
  // iSeries (null when there is none). The chart keeps the list.
  int32_t series_count() const;
  list_mgr* series(int32_t iSeries) const;

  // The last result text (null for success).
  const char* result() const { return _pcResult; }

 private:
  struct series_slot {
    list_mgr* points;
    int32_t averaged;  // points averaged into the last point, itself included
  };

  void DestroySeries();
  const char* HandOutLabel(const char* pcLabel);
  void FoldIntoLast(series_slot* pclSlot, report_plot_point* pclLast, float fY);
  const char* MakeBuckets();
  void FindXLimits();

  series_slot _aclSeries[kMaxSeries];
  const char* _pcResult;
  char _aacLabels[kLabelCount][kLabelSize];
  int32_t _iLabelsHandedOut;
  char _acTitle[kTitleSize];
  char _acSecondTitle[kTitleSize];
  char _acXText[kTitleSize];
  char _acYText[kTitleSize];
  int32_t _iMaximumPoints;
  int32_t _iKind;
  int32_t _iCurrentSeries;
  int32_t _iFlag;
  bool _bBucketed;
  float _fYMaximum;
  float _fYMinimum;
  float _fXMaximum;
  float _fXMinimum;
};

// Drops trailing blanks of pcText in place and returns the text after its
// leading blanks (a pointer into pcText); null for null.
char* trim_blanks(char* pcText);

}  // namespace hc
