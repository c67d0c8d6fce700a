// The usage arithmetic of a quota entry: byte counts added without signed
// overflow, the levels of its thresholds and of its limit plus overdraft,
// and the lowering of its usage with the re-arming of its marks. Shared by
// the charging of changes (Evaluate) and the usage count (Scan).
//
// Thread safety: lower_usage and twiddle_bits_on_decrease change an entry
// and run with global_mutex held by the caller; the others are pure.
#pragma once

#include <cstdint>

#include "QuotaTable.h"

// Byte-count arithmetic without signed overflow.
// a + b, held at the int64 range's ends instead of wrapping.
int64_t saturating_add(int64_t a, int64_t b);
// The usage level of threshold percent of perm_quota: (perm_quota / 100) x
// percent, the division truncating first, computed exactly.
__int128 threshold_level(int64_t perm_quota, uint8_t percent);
// perm_quota + overdraft, computed exactly.
__int128 limit_with_overdraft(const QUOTA_ENTRY& e);

// Clears the marks of the entry whose level usage is back at or below.
void twiddle_bits_on_decrease(QUOTA_ENTRY* e);

// Adds change (<= 0) to the entry's usage, never below 0 (a count may find
// more than was charged), and re-arms the marks whose level is no longer
// exceeded.
void lower_usage(QUOTA_ENTRY* e, int64_t change);
