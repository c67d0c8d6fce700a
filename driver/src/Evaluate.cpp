#include "Evaluate.h"

#include <limits>

#include "nt/Debug.h"
#include "nt/UnicodeString.h"

#include "gvfilter/QuotaMessage.h"

#include "Callouts.h"
#include "Qfcb.h"
#include "Scan.h"

namespace {

QUOTA_ENTRY& entry_of(const QUOTA_LIST* item) { return item->node->entries[item->index]; }

}  // namespace

// A QE_COMPLETE_IO entry refuses only files whose list was built while it
// was already over its limit plus overdraft; QE_ADVISORY never refuses.
// Growth admitted to other requests and not yet charged counts as used, and
// so does, while a count runs, the usage it has not met yet.
bool entry_refuses(const QUOTA_LIST* item, int64_t amount) {
  const QUOTA_ENTRY& e = entry_of(item);
  __int128 committed = static_cast<__int128>(e.used_quota) + item->node->reserved[item->index] +
                       usage_not_yet_counted(item);
  if (committed + amount <= limit_with_overdraft(e)) return false;
  if (e.flags & QE_ADVISORY) return false;
  if ((e.flags & QE_COMPLETE_IO) && !(item->flags & QL_OVER_LIMIT)) return false;
  return true;
}

NTSTATUS evaluate_pre_extend(QFCB* qfcb, int64_t amount) {
  bool refused = false;
  bool disk_full = false;
  for (QUOTA_LIST* item = qfcb->quota_list; item; item = item->next) {
    const QUOTA_ENTRY& e = entry_of(item);
    if (e.flags & QE_DISABLED) continue;
    if (!entry_refuses(item, amount)) continue;
    send_table_message(eGVMsgWriteRefused, qfcb, item->node, item->index, 0);
    refused = true;
    if (e.flags & QE_DISK_FULL) disk_full = true;
  }
  if (!refused) return STATUS_SUCCESS;
  return disk_full ? STATUS_DISK_FULL : STATUS_QUOTA_EXCEEDED;
}

void hold_on_item(QUOTA_LIST* item, int64_t amount) {
  int64_t& held = item->node->reserved[item->index];
  held = saturating_add(held, amount);
  item->held = amount;
  item->flags |= QL_RESERVED;
}

namespace {

// Holds amount on every enabled entry of the list, advisory ones too (a
// limit may be made hard while the request is on its way).
void hold_on(QUOTA_LIST* list, int64_t amount) {
  for (QUOTA_LIST* item = list; item; item = item->next) {
    if (entry_of(item).flags & QE_DISABLED) continue;
    hold_on_item(item, amount);
  }
}

}  // namespace

NTSTATUS reserve_growth(QFCB* qfcb, int64_t amount) {
  give_back_reservation(qfcb);
  NTSTATUS status = evaluate_pre_extend(qfcb, amount);
  if (!NT_SUCCESS(status) || amount <= 0) return status;
  hold_on(qfcb->quota_list, amount);
  qfcb->reserved = amount;
  return status;
}

NTSTATUS reserve_joined(QFCB* qfcb, QFCB* moved) {
  give_back_reservation(qfcb);
  int64_t amount = qfcb->charged_allocation;
  NTSTATUS status = amount > 0 ? evaluate_pre_extend(moved, amount) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status) || amount <= 0 || !moved->quota_list) return status;
  hold_on(moved->quota_list, amount);
  qfcb->reserved_list = moved->quota_list;
  moved->quota_list = nullptr;
  qfcb->reserved = amount;
  return status;
}

void give_back_reservation(QFCB* qfcb) {
  if (qfcb->reserved == 0) return;
  // Taken off exactly the entries that got it, whatever happened to them
  // meanwhile (a deleted entry, a changed limit): the count never drifts.
  for (QUOTA_LIST* list : {qfcb->quota_list, qfcb->reserved_list}) {
    for (QUOTA_LIST* item = list; item; item = item->next) {
      if (!(item->flags & QL_RESERVED)) continue;
      int64_t& held = item->node->reserved[item->index];
      held = saturating_add(held, -item->held);
      item->held = 0;
      item->flags &= ~QL_RESERVED;
    }
  }
  zap_quota_list(&qfcb->reserved_list);
  qfcb->reserved = 0;
}

void evaluate_allocation_change(QFCB* qfcb, int64_t amount) {
  DbgPrint("   allocation change: %s: 0x%x, %d", GvUtf16ToUtf8(GvView(qfcb->name)).c_str(),
           static_cast<uint32_t>(amount), static_cast<int32_t>(static_cast<uint32_t>(amount)));
  if (amount > 0) {
    evaluate_allocation_increase(qfcb, amount);
  } else if (amount < 0) {
    evaluate_allocation_decrease(qfcb, amount);
  }
}

void evaluate_allocation_increase(QFCB* qfcb, int64_t amount) {
  for (QUOTA_LIST* item = qfcb->quota_list; item; item = item->next) {
    QUOTA_ENTRY& e = entry_of(item);
    if ((e.flags & QE_DISABLED) || (item->flags & QL_KEPT)) continue;
    int64_t before = e.used_quota;
    e.used_quota = saturating_add(e.used_quota, amount);
    note_change_during_count(qfcb, item, e.used_quota - before, amount);
    if (amount != 0) item->flags |= QL_CHANGED;
    send_messages_on_increase(qfcb, item);
  }
}

void send_messages_on_increase(QFCB* qfcb, QUOTA_LIST* item) {
  QUOTA_ENTRY& e = entry_of(item);
  if (e.high_water_mark < e.used_quota) e.high_water_mark = e.used_quota;
  for (int k = 1; k <= 5; ++k) {
    uint16_t mark = qe_threshold_mark(k);
    uint8_t percent = e.thresh_percent[k - 1];
    if ((e.flags & mark) || percent == 0) continue;
    if (e.used_quota > threshold_level(e.perm_quota, percent)) {
      send_table_message(eGVMsgThresholdExceeded, qfcb, item->node, item->index,
                         static_cast<uint8_t>(k));
      e.flags |= mark;
    }
  }
  if (!(e.flags & QE_LIMIT_REACHED) && e.used_quota > e.perm_quota) {
    send_table_message(eGVMsgPermQuotaExceeded, qfcb, item->node, item->index, 0);
    e.flags |= QE_LIMIT_REACHED;
  }
  if (!(e.flags & QE_OVERDRAFT_EXCEEDED) && e.used_quota > limit_with_overdraft(e)) {
    send_table_message(eGVMsgOverDraftExceeded, qfcb, item->node, item->index, 0);
    e.flags |= QE_OVERDRAFT_EXCEEDED;
  }
}

void evaluate_allocation_decrease(QFCB* qfcb, int64_t amount) {
  for (QUOTA_LIST* item = qfcb->quota_list; item; item = item->next) {
    QUOTA_ENTRY& e = entry_of(item);
    if ((e.flags & QE_DISABLED) || (item->flags & QL_KEPT)) continue;
    int64_t before = e.used_quota;
    lower_usage(&e, amount);
    note_change_during_count(qfcb, item, e.used_quota - before, amount);
    if (amount != 0) item->flags |= QL_CHANGED;
  }
}

void write_modified_quotas(QFCB* qfcb) {
  // One node a round, taken off every item that names it under the mutex
  // and saved without it. Nothing is allocated, so no save is ever left
  // undone for want of memory (a list the caller then drops would lose it
  // for good). The rounds are bounded by the list's length at the start: a
  // charge made meanwhile is saved by the thread that made it.
  size_t rounds = 0;
  acquire_global_mutex();
  for (QUOTA_LIST* item = qfcb->quota_list; item; item = item->next) ++rounds;
  release_global_mutex();
  for (; rounds > 0; --rounds) {
    FILE_QUOTA* node = nullptr;
    acquire_global_mutex();
    for (QUOTA_LIST* item = qfcb->quota_list; item; item = item->next) {
      if (!(item->flags & QL_CHANGED)) continue;
      if (!node) node = item->node;
      if (item->node == node) item->flags &= ~QL_CHANGED;
    }
    release_global_mutex();
    if (!node) return;
    save_table_node(node);
  }
}
