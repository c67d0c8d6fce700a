// mailsetup: sets the mail identity of the policy service and restarts it.
// The program ends when its dialog closes.
#include <QApplication>

#include "MailProfileDlg.h"
#include "ui/Prompt.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Gravonel Mail Profile");
  CMailProfileDlg dialog;
  ui::RunModal(dialog);
  return 0;
}
