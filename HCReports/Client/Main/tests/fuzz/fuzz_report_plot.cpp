// A report's chart data: titles from the report's header lines, labels and
// points as a report generator hands them over, then the chart data file.
// Input:
//   u8  maximum points, u8 chart kind (values outside 0-5 included)
//   four texts (u16 length and bytes each): title, second title, X and Y text
//   then operations until the input ends, each a u8:
//     0 a point: f32 x, f32 y, u16 length and bytes of its label
//     1 a point without a label: f32 x, f32 y
//     2 the next series
//     3 the Y maximum (f32), 4 the Y minimum (f32)
// Titles and labels stay within their sizes, no series holds more points
// than its kind allows, and the file is written whole or not at all.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "gvtest/FuzzInput.h"
#include "gvtest/TempDir.h"
#include "hc/list_mgr.h"
#include "hc/report_plot.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
  static gvtest::TempDir dir("fuzzplot");
  return dir.path();
}

float F32(gvtest::FuzzInput& in) {
  uint32_t bits = in.U32();
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::string Text(gvtest::FuzzInput& in) {
  std::string_view v = in.Prefixed16();
  return std::string(v.data(), strnlen(v.data(), v.size()));  // a C text ends at its first zero
}

void CheckSize(const char* text, size_t size, const char* what) {
  if (strnlen(text, size) >= size) gvtest::FuzzFail(std::string(what) + " does not end inside its field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = Folder();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  gvtest::FuzzInput in(data, size);
  hc::report_plot chart(static_cast<int8_t>(in.U8()));
  int32_t kind = static_cast<int8_t>(in.U8());
  chart.set_kind(kind);
  std::string title = Text(in), second = Text(in), x = Text(in), y = Text(in);
  chart.set_titles(title.c_str(), second.c_str(), x.c_str(), y.c_str());
  for (auto [text, what] : {std::pair{chart.title(), "the title"}, std::pair{chart.second_title(), "the second title"},
                            std::pair{chart.x_text(), "the X text"}, std::pair{chart.y_text(), "the Y text"}})
    CheckSize(text, hc::report_plot::kTitleSize, what);

  for (int ops = 0; !in.empty() && ops < 2000; ++ops) {
    switch (in.U8() % 5) {
      case 0: {
        float px = F32(in), py = F32(in);
        std::string label = Text(in);
        chart.add_point(px, py, label.c_str());
        break;
      }
      case 1: {
        float px = F32(in), py = F32(in);
        chart.add_point(px, py, nullptr);
        break;
      }
      case 2: chart.new_series(); break;
      case 3: chart.set_y_maximum(F32(in)); break;
      default: chart.set_y_minimum(F32(in)); break;
    }
  }
  if (chart.series_count() > hc::report_plot::kMaxSeries) gvtest::FuzzFail("more series than the chart holds");
  for (int32_t s = 0; s < chart.series_count(); ++s) {
    hc::list_mgr* points = chart.series(s);
    if (points == nullptr) continue;
    if (chart.kind() != hc::report_plot::kKindBuckets && points->count() > chart.maximum_points() + 1)
      gvtest::FuzzFail("a series holds more points than its maximum");
    void* p = nullptr;
    for (const char* e = points->first(); e == nullptr && points->current(&p) == nullptr && p; e = points->next()) {
      const auto* point = static_cast<const hc::report_plot_point*>(p);
      if (point->label == nullptr) gvtest::FuzzFail("a point without a label text");
      CheckSize(point->label, hc::report_plot::kLabelSize, "a label");
    }
  }
  const fs::path report = dir / "c.rpt";
  const char* error = chart.write((report.string() + ";1").c_str());
  const fs::path file = dir / "c.rptXRT";
  if (error != nullptr && fs::exists(file)) gvtest::FuzzFail("a failed write left its file");
  return 0;
}
