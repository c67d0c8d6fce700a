// GVSrv: the quota server service "GVServer", started by the service control.
#include <unistd.h>

#include <cstdio>

#include "Server.h"

int main() {
  int code = gvsrv::ServiceProcessMain();
  // Sessions may still run on their threads: the process ends here without
  // running static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}
