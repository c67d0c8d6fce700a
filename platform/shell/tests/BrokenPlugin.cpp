// A plug-in that lacks DllGetClassObject: the loader must refuse it.
#include "shell/Module.h"

extern "C" HRESULT DllCanUnloadNow() { return S_OK; }
