// GVSrv: the quota server service "GVServer", started by the service control.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nt/Machine.h"
#include "Server.h"

int main(int argc, char** argv) {
  // Started by the service control without arguments; by hand it only
  // says what it is.
  if (argc > 1) {
    bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (!help) std::fprintf(stderr, "GVSrv: unknown option \"%s\"\n", argv[1]);
    std::fprintf(help ? stdout : stderr,
                 "usage: GVSrv\n  runs as the service \"GVServer\", started by the service control of the machine;\n"
                 "  install and start it with \"svcsetup -f 0 -i\"\n");
    return help ? 0 : 2;
  }
  GvRequireMachineRoot("GVSrv");
  int code = gvsrv::ServiceProcessMain();
  // Sessions may still run on their threads: the process ends here without
  // running static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}
