// Random bytes for the kernel side: the system's preferred generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/Status.h"
#include "nt/Types.h"

constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Fills `buffer` with `length` bytes from the system's generator (on Linux
// getrandom(2), which blocks only until the kernel's pool is first seeded).
// algorithm must be null and flags BCRYPT_USE_SYSTEM_PREFERRED_RNG, else
// STATUS_INVALID_PARAMETER; STATUS_UNSUCCESSFUL when the generator fails.
NTSTATUS BCryptGenRandom(void* algorithm, uint8_t* buffer, ULONG length, ULONG flags);
