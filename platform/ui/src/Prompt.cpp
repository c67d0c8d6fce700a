// The message-box and modal-dialog seam.
#include "ui/Prompt.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

namespace ui {
namespace {
// Shows message boxes and modal dialogs through Qt, unless a process-wide answerer is installed,
// which then gives the result without anything being shown here. Both paths return the same ID
// codes, so callers cannot tell them apart. Setting an empty answerer brings the real windows
// back.
MessageBoxAnswerer box_answerer;
ModalAnswerer modal_answerer;
}  // namespace

void SetMessageBoxAnswerer(MessageBoxAnswerer answerer) { box_answerer = std::move(answerer); }
void SetModalAnswerer(ModalAnswerer answerer) { modal_answerer = std::move(answerer); }

int MessageBox(const std::string& text, unsigned type, const std::string& caption, QWidget* parent) {
  // The caption is settled before the answerer is asked, so it sees the application name when none
  // was given.
  MessageBoxCall call{text, caption.empty() ? QApplication::applicationName().toStdString() : caption, type};
  if (box_answerer) return box_answerer(call);
  QMessageBox box(parent ? parent : QApplication::activeWindow());
  box.setWindowTitle(QString::fromStdString(call.caption));
  box.setText(QString::fromStdString(text));
  // Icon and buttons sit in separate groups of four bits, so one type value carries both.
  switch (type & 0xF0) {
    case MB_ICONSTOP: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  switch (type & 0xF) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    // Whatever is not Ok, Yes or No counts as Cancel.
    default: return IDCANCEL;
  }
}

int RunModal(QDialog& dialog) {
  if (modal_answerer) return modal_answerer(dialog);
  return dialog.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

}  // namespace ui
