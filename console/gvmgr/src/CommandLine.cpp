/*
 * Walks the arguments once, left to right, and stops at the first one that decides the outcome: a
 * help request, an unknown argument or an option whose value is absent. Help therefore wins only
 * over what follows it. Start switches and toolkit options are merely recognised and passed over,
 * without being stored or removed from argv.
 */
#include "CommandLine.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace gvmgr {
namespace {

const char kUsage[] =
    "Usage: GVMgr [-embedding | -automation] [toolkit options such as -platform NAME]\n"
    "The Gravonel management console. The computers it shows and its options are\n"
    "kept in the user's profile; the command line sets nothing else.\n"
    "  -embedding, -automation  start without the splash window\n"
    "  --help                   show this text\n";

// The toolkit's own options: those that take the next argument (or
// "=VALUE") and plain switches.
const char* const kWithValue[] = {"platform",  "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
                                  "qwindowicon", "qwindowtitle",     "session",       "style",   "stylesheet",
                                  "display",   "geometry",           "title",         "name",    "qmljsdebugger"};
const char* const kSwitches[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

bool IsHelp(const char* a) {
  return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-help") == 0 || std::strcmp(a, "-h") == 0 ||
         std::strcmp(a, "-?") == 0 || std::strcmp(a, "/?") == 0;
}

bool IsStartSwitch(const char* a) {
  // Testing the first character also keeps an empty argument from being read past its end.
  if (a[0] != '-' && a[0] != '/') return false;
  return strcasecmp(a + 1, "embedding") == 0 || strcasecmp(a + 1, "automation") == 0;
}

}  // namespace

int AnswerCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (IsHelp(a)) {
      out << kUsage;
      return 0;
    }
    if (IsStartSwitch(a)) continue;
    bool known = false;
    if (a[0] == '-') {
      std::string option = a + (a[1] == '-' ? 2 : 1);
      size_t equals = option.find('=');
      // Without '=', equals is npos and substr returns the whole option.
      std::string name = option.substr(0, equals);
      for (const char* v : kWithValue)
        if (name == v) {
          known = true;
          // "-style NAME" takes the next word; "-style=NAME" holds it.
          if (equals == std::string::npos) {
            if (i + 1 >= argc) {
              err << "GVMgr: " << a << " needs a value\n" << kUsage;
              return 2;
            }
            // The value is skipped unread, so in "-platform --help" the second word is a value and
            // not a request for help.
            ++i;
          }
        }
      // Switches are compared with the whole option, so "-reverse=1" is unknown.
      for (const char* s : kSwitches)
        if (option == s) known = true;
    }
    if (!known) {
      err << "GVMgr: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  return -1;
}

}  // namespace gvmgr
