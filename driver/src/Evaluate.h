// Allocation evaluation: the refusal test before a file grows, the charging
// of a completed change to every entry on the file's applicable list, the
// latched threshold, limit and overdraft marks with their event messages,
// and the saving of changed quota nodes.
//
// Thread safety: every routine but write_modified_quotas runs with
// global_mutex held by the caller, so all entries of one list are charged
// atomically; write_modified_quotas takes the mutex itself and must be
// called without it (it waits for the quota file).
#pragma once

#include <cstdint>

#include "nt/Status.h"

#include "QuotaTable.h"
#include "Usage.h"

struct QFCB;

// 0 when growing the file by amount may go ahead; else STATUS_QUOTA_EXCEEDED,
// or STATUS_DISK_FULL when a refusing entry has QE_DISK_FULL. Sends a refusal
// message for every refusing entry; changes no entry.
NTSTATUS evaluate_pre_extend(QFCB* qfcb, int64_t amount);

// True when the entry of the list item refuses `amount` more bytes: its
// usage (while a count runs, at least the usage before it) plus the growth
// reserved by requests still under way plus amount over its limit plus
// overdraft, not advisory, and not a complete-I/O entry
// unless the item was made while it was already over.
bool entry_refuses(const QUOTA_LIST* item, int64_t amount);

// The check before a file grows by amount, as evaluate_pre_extend; when it
// lets the growth go ahead, the amount is reserved on every enabled entry of
// the file's list until the request's charge settles it or its end gives it
// back (give_back_reservation). A reservation the file still held is given
// back first.
NTSTATUS reserve_growth(QFCB* qfcb, int64_t amount);

// The check before a file (qfcb) joins the entries of `moved`'s list (a
// rename or an owner change: the entries it joins and was not on), as
// evaluate_pre_extend of its charged allocation on them; when it may, they
// hold that allocation for the file, taken over from `moved`'s list, until
// the change's charge settles it or its end gives it back.
NTSTATUS reserve_joined(QFCB* qfcb, QFCB* moved);

// Holds amount on the item's entry for the request in hand (the item then
// carries QL_RESERVED and the amount) until give_back_reservation.
void hold_on_item(QUOTA_LIST* item, int64_t amount);

// Gives the file's reservation back to the entries that hold it. Nothing
// when it holds none.
void give_back_reservation(QFCB* qfcb);

// Charges a completed change: an increase for a positive amount, a decrease
// for a negative one, nothing for 0.
void evaluate_allocation_change(QFCB* qfcb, int64_t amount);

// Adds amount (>= 0) to every enabled entry on the list and sends the
// messages of the marks newly crossed. An amount of 0 only re-runs the marks.
void evaluate_allocation_increase(QFCB* qfcb, int64_t amount);

// Adds amount (<= 0) to every enabled entry, never below 0, and re-arms the
// marks whose level is no longer exceeded.
void evaluate_allocation_decrease(QFCB* qfcb, int64_t amount);

// Mark logic of one entry after an increase: high-water mark, then
// thresholds 1-5, limit and overdraft, each message sent once per crossing.
void send_messages_on_increase(QFCB* qfcb, QUOTA_LIST* item);

// Saves, once each, every quota node marked changed on the file's list.
// Takes global_mutex itself; call without it. Allocates nothing, so every
// node marked when it is called is saved (a save that then fails is the
// quota file's to account for).
void write_modified_quotas(QFCB* qfcb);
