// GVPolicy: the policy service "GVPolicy", started by the service control.
#include <unistd.h>

#include <cstdio>

#include "PolicyService.h"

int main() {
  int code = gvpolicy::ServiceProcessMain();
  // Workers that outlasted the stop's wait may still run: the process ends
  // here without running static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}
