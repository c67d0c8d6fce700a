// GVSrv: the quota server service "GVServer", started by the service control.
#include "Server.h"

int main() { return gvsrv::ServiceProcessMain(); }
