// A report file into its HTML copy. Input: one byte picking the form
// (columnar or text), then the report's bytes. The HTML file exists exactly
// when the conversion succeeded, nothing else is left beside the report,
// and report text never becomes markup: every tag in the output is one the
// converter writes itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "gvtest/FuzzInput.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"
#include "hc/Rpt2HTML.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
  static gvtest::TempDir dir("fuzzhtml");
  return dir.path();
}

bool OnlyOwnTags(std::string_view html) {
  static const std::string_view kNames[] = {"HTML", "BODY", "TITLE", "CENTER", "HEAD", "STRONG",
                                            "EM",   "P",    "HR",    "TABLE",  "TR",   "TD"};
  for (size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::string_view rest = html.substr(at + 1);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    bool known = false;
    for (std::string_view name : kNames)
      known = known || (rest.substr(0, name.size()) == name && rest.size() > name.size() &&
                        (rest[name.size()] == ' ' || rest[name.size()] == '>'));
    if (!known) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = Folder();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  gvtest::FuzzInput in(data, size);
  int32_t form = (in.U8() & 1) ? hc::Rpt2HTML::kText : hc::Rpt2HTML::kColumnar;
  std::string_view report = in.Rest();
  const fs::path rpt = dir / "r.rpt", html = dir / "r.html";
  std::ofstream(rpt, std::ios::binary).write(report.data(), static_cast<std::streamsize>(report.size()));

  hc::ErrorState::Reset(hc::GlobalErrorState());
  const char* error;
  {
    hc::Rpt2HTML converter;
    error = converter.GenerateHTML(rpt.string().c_str(), form);
  }
  size_t others = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path() != rpt && e.path() != html) ++others;
  if (others != 0) gvtest::FuzzFail("files left beside the report");
  if ((error == nullptr) != fs::exists(html)) gvtest::FuzzFail("an HTML file without a successful conversion, or none after one");
  if (error == nullptr) {
    std::ifstream out(html, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    if (!OnlyOwnTags(text)) gvtest::FuzzFail("report text became markup");
  }
  hc::ErrorState::Reset(hc::GlobalErrorState());
  return 0;
}
