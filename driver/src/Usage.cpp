/*
 * Keeps an entry's usage and its marks in step: lowering the usage ends by clearing each flag
 * whose level is no longer exceeded.
 */
#include "Usage.h"

#include <limits>

#include "gvfilter/QuotaMessage.h"

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands share a sign, so b alone tells which end was
  // passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

__int128 threshold_level(int64_t perm_quota, uint8_t percent) {
  // A quota of 250 at 50 percent gives 100, not 125.
  return static_cast<__int128>(perm_quota / 100) * percent;
}

__int128 limit_with_overdraft(const QUOTA_ENTRY& e) {
  return static_cast<__int128>(e.perm_quota) + e.overdraft;
}

void lower_usage(QUOTA_ENTRY* e, int64_t change) {
  e->used_quota = saturating_add(e->used_quota, change);
  if (e->used_quota < 0) e->used_quota = 0;
  // Runs last because it compares the clamped usage.
  twiddle_bits_on_decrease(e);
}

void twiddle_bits_on_decrease(QUOTA_ENTRY* e) {
  for (int k = 1; k <= 5; ++k) {
    uint16_t mark = qe_threshold_mark(k);
    // Marks count from 1, percents from 0.
    if ((e->flags & mark) && e->used_quota <= threshold_level(e->perm_quota, e->thresh_percent[k - 1])) {
      e->flags &= static_cast<uint16_t>(~mark);
    }
  }
  if ((e->flags & QE_LIMIT_REACHED) && e->used_quota <= e->perm_quota) {
    e->flags &= static_cast<uint16_t>(~QE_LIMIT_REACHED);
  }
  if ((e->flags & QE_OVERDRAFT_EXCEEDED) && e->used_quota <= limit_with_overdraft(*e)) {
    e->flags &= static_cast<uint16_t>(~QE_OVERDRAFT_EXCEEDED);
  }
}
