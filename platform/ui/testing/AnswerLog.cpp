// Linked only into the test builds of the GUI programs (never into a program
// users run): when GV_UI_ANSWER_LOG names a file, every message box is
// answered with its first button and every modal dialog with Cancel, and
// what was asked is appended to that file, one line each ("box: TEXT" or
// "dialog: CAPTION", line breaks written as "\n"). The answerers are
// installed while the program's statics are built, before main runs; the
// seam they use (ui::SetMessageBoxAnswerer, ui::SetModalAnswerer) lives in
// gvui, a library that is loaded and set up before the program itself.
#include <QDialog>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ui/Prompt.h"

namespace {

void Record(const std::string& file, const std::string& kind, const std::string& text) {
  std::ofstream out(file, std::ios::app);
  std::string line;
  for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  out << kind << ": " << line << "\n";
}

const bool installed = [] {
  const char* path = std::getenv("GV_UI_ANSWER_LOG");
  if (!path || !*path) return false;
  std::string file = path;
  ui::SetMessageBoxAnswerer([file](const ui::MessageBoxCall& call) {
    Record(file, "box", call.text);
    return (call.type & 0xF) == ui::MB_YESNO ? int(ui::IDYES) : int(ui::IDOK);
  });
  ui::SetModalAnswerer([file](QDialog& dialog) {
    Record(file, "dialog", dialog.windowTitle().toStdString());
    return int(ui::IDCANCEL);
  });
  return true;
}();

}  // namespace
