// The one seam for message boxes and modal dialogs. Programs call
// MessageBox and RunModal; by default they show real Qt dialogs. A test
// installs an answerer that sees each box's text (and each modal dialog)
// and answers it without any window being shown. A program that a test
// starts as a process is answered through the environment only in its test
// build, which links the answer log (platform/ui/testing/AnswerLog.cpp,
// library gvui_answer_log); the programs users run show every box.
// Use on the GUI thread only.
#pragma once

#include <functional>
#include <string>

class QDialog;
class QWidget;

namespace ui {

// Buttons and answers, with the platform's values.
enum : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNO = 0x4,
  MB_ICONSTOP = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONINFORMATION = 0x40,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

struct MessageBoxCall {
  std::string text;
  std::string caption;
  unsigned type = MB_OK;
};

// Shows a message box; returns the button pressed (IDOK, IDCANCEL, IDYES,
// IDNO). The caption defaults to the application's name.
int MessageBox(const std::string& text, unsigned type = MB_OK, const std::string& caption = {}, QWidget* parent = nullptr);

// Runs a dialog modally; returns its result code (IDOK or IDCANCEL, or
// what the dialog's done() gave).
int RunModal(QDialog& dialog);

// Test hooks: answerers replace the real boxes until reset with nullptr.
using MessageBoxAnswerer = std::function<int(const MessageBoxCall&)>;
using ModalAnswerer = std::function<int(QDialog&)>;
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);
void SetModalAnswerer(ModalAnswerer answerer);

}  // namespace ui
