// The random source of new policy record ids: 1 to 32,767, from a generator
// seeded once per process (and again in a child after fork, so two
// processes do not draw the same sequence). Safe across threads.
#pragma once

#include <cstdint>

namespace gv {

uint32_t DrawRecordId(uint32_t max_id);

}  // namespace gv
