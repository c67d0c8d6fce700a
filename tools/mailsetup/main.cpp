// mailsetup: sets the mail identity of the policy service and restarts it.
// The program ends when its dialog closes. It takes no options of its own:
// --help prints its usage to the standard output (exit code 0); another
// "--" option is named with the usage on the standard error (2); without a
// machine it says so (1).
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "MailProfileDlg.h"
#include "nt/Machine.h"
#include "ui/Prompt.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
    // Qt's own options (-platform NAME, -display NAME...) are left to Qt.
    if (!help && std::strncmp(argv[i], "--", 2) != 0) continue;
    if (!help) std::fprintf(stderr, "mailsetup: unknown option \"%s\"\n", argv[i]);
    std::fprintf(help ? stdout : stderr,
                 "usage: mailsetup\n"
                 "  a dialog that names the mail profile (and password) the policy service sends alert\n"
                 "  mail with, and restarts the policy service; make the profile first with\n"
                 "  \"gvmachine mail-profile NAME --server URL --sender ADDRESS\"\n");
    return help ? 0 : 2;
  }
  GvRequireMachineRoot("mailsetup");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Gravonel Mail Profile");
  CMailProfileDlg dialog;
  ui::RunModal(dialog);
  return 0;
}
