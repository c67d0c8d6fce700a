// BuildAutoMailList: reads the AutoMail file of a node ("AutoMail" in the
// install directory's "bin" folder, the cleaned node name as extension) into
// a list of AutoMailInfo entries. Failures are recorded in the engine's
// global error record; not safe across threads.
#pragma once

#include <cstdint>

#include "hc/list_mgr.h"

namespace hc {

// Reads the entries of pcNodeName's AutoMail file, keys 1, 2, ... in file
// order. *ppclList is made when the first entry is read (a list that owns
// its entries; the caller owns the list); with no file or no readable file
// the result is 0 and no list is made. Every text of an entry is closed
// within its field. Returns 0, or the recorded code: -1 for an empty file
// or a read error, -104 for an allocation, -100 for null arguments.
int32_t BuildAutoMailList(const char* pcNodeName, list_mgr** ppclList);

}  // namespace hc
