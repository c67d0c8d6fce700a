// GVPolicy: the policy service "GVPolicy", started by the service control.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nt/Machine.h"
#include "PolicyService.h"

int main(int argc, char** argv) {
  // Started by the service control without arguments; by hand it only
  // says what it is.
  if (argc > 1) {
    bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (!help) std::fprintf(stderr, "GVPolicy: unknown option \"%s\"\n", argv[1]);
    std::fprintf(help ? stdout : stderr,
                 "usage: GVPolicy\n  runs as the service \"GVPolicy\", started by the service control of the machine;\n"
                 "  install and start it with \"svcsetup -f 1 -i\"\n");
    return help ? 0 : 2;
  }
  GvRequireMachineRoot("GVPolicy");
  int code = gvpolicy::ServiceProcessMain();
  // Workers that outlasted the stop's wait may still run: the process ends
  // here without running static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}
