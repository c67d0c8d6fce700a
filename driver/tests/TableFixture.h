// A fresh quota filter for one test: the table's globals set up, a control
// device with its extension as the head of the chain, and volume filter
// devices (FAT or NTFS) built directly rather than through mounting. Event
// messages and saves are recorded instead of going to the worker. Not safe
// across threads: one fixture per test.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nt/Io.h"
#include "nt/Mutex.h"
#include "nt/Pool.h"
#include "nt/UnicodeString.h"

#include "Callouts.h"
#include "Qfcb.h"
#include "QuotaTable.h"
#include "Scan.h"

namespace gvfilter_test {

using Sid = std::array<uint8_t, GV_SID_FIELD_BYTES>;

// A SID with identifier authority `authority` and the given sub-authorities.
inline Sid MakeSid(std::initializer_list<uint32_t> subs, uint8_t authority = 5) {
  Sid sid{};
  sid[0] = 1;
  sid[1] = static_cast<uint8_t>(subs.size());
  sid[7] = authority;
  size_t at = 8;
  for (uint32_t s : subs) {
    for (int b = 0; b < 4; ++b) sid[at++] = static_cast<uint8_t>(s >> (8 * b));
  }
  return sid;
}

// A counted view of the text (not copied).
inline UNICODE_STRING View(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

// A file object as the I/O manager makes it: type, name, related object.
struct TestFileObject {
  explicit TestFileObject(std::u16string n, TestFileObject* related = nullptr, CSHORT type = IO_TYPE_FILE)
      : name(std::move(n)) {
    fo.Type = type;
    fo.FileName = View(name);
    fo.RelatedFileObject = related ? &related->fo : nullptr;
  }
  TestFileObject(const TestFileObject&) = delete;
  TestFileObject& operator=(const TestFileObject&) = delete;
  std::u16string name;
  FILE_OBJECT fo{};
};

// One event message the table code asked for, with the entry's usage then.
struct SentMessage {
  uint16_t type;
  FILE_QUOTA* node;
  uint32_t index;
  uint8_t level;
  int64_t used_quota;
};

inline std::vector<SentMessage> sent_messages;
inline std::vector<FILE_QUOTA*> saved_nodes;
inline NTSTATUS save_result = STATUS_SUCCESS;

inline NTSTATUS RecordMessage(uint16_t type, QFCB*, FILE_QUOTA* node, uint32_t index, uint8_t level) {
  sent_messages.push_back({type, node, index, level, node->entries[index].used_quota});
  return STATUS_SUCCESS;
}

inline NTSTATUS RecordSave(FILE_QUOTA* node) {
  saved_nodes.push_back(node);
  return save_result;
}

inline const TABLE_CALLOUTS kRecordingCallouts = {RecordMessage, RecordSave};

// A device with its filter extension and the storage of its name.
struct TestDevice {
  DEVICE_OBJECT device{};
  FILTER_DEVICE_EXTENSION ext{};
  std::u16string name;
};

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sent_messages.clear();
    saved_nodes.clear();
    save_result = STATUS_SUCCESS;
    pool_baseline_ = GvPoolOutstanding();
    init_quota_table();
    // Scans start allowed, as after a driver start: a fixture that stopped
    // the driver earlier in this process left them refused.
    init_scan();
    set_table_callouts(&kRecordingCallouts);
    control_ = NewDevice(VOLUME_TYPE_CONTROL, u"\\Device\\ZuZiDerurado");
    main_device = &control_->device;
  }

  void TearDown() override {
    for (auto& q : qfcbs_) zap_quota_list(&q->quota_list);
    teardown_quota_table();
    set_table_callouts(nullptr);
    GvPoolFailReset();
    EXPECT_EQ(GvPoolOutstanding(), pool_baseline_) << "pool blocks left behind";
  }

  // A new active volume filter device appended to the chain, above lower
  // when one is given.
  DEVICE_OBJECT* AddVolume(uint32_t type, const std::u16string& name, DEVICE_OBJECT* lower = nullptr) {
    TestDevice* d = NewDevice(type, name);
    d->ext.flags |= EXT_ACTIVE;
    d->ext.lower = lower;
    if (lower) d->device.StackSize = static_cast<CCHAR>(lower->StackSize + 1);
    link_extension(&d->ext);
    return &d->device;
  }

  DEVICE_OBJECT* control() { return &control_->device; }

  // The driver object of every device the fixture makes (no entry points
  // unless a test sets them).
  DRIVER_OBJECT driver_{};

  // The object at path on the device, created when missing.
  FILE_QUOTA* Object(DEVICE_OBJECT* device, const std::u16string& path) {
    FILTER_DEVICE_EXTENSION* ext = extension_of(device);
    UNICODE_STRING p = View(path);
    FILE_QUOTA* q = find_file_quota(&p, &ext->quota_objects);
    if (q) return q;
    q = create_quota_object(device, &p);
    if (q) INSQUE(&q->links, &ext->quota_objects);
    return q;
  }

  // Appends an entry to the object; returns its (node, index).
  std::pair<FILE_QUOTA*, uint32_t> AddEntry(FILE_QUOTA* first, int64_t perm, int64_t overdraft,
                                            uint16_t flags = 0, const Sid* owner = nullptr,
                                            int64_t used = 0) {
    QUOTA_ENTRY e{};
    e.perm_quota = perm;
    e.overdraft = overdraft;
    e.used_quota = used;
    e.flags = flags;
    if (owner) {
      e.flags |= QE_OWNER;
      std::copy(owner->begin(), owner->end(), e.owner_sid);
    }
    FILE_QUOTA* node = nullptr;
    uint32_t index = 0;
    EXPECT_EQ(append_quota_entry(first, e, &node, &index), STATUS_SUCCESS);
    return {node, index};
  }

  // A file record of the volume with the name; its list is freed at the end.
  QFCB* MakeQfcb(DEVICE_OBJECT* device, const std::u16string& name, bool directory = false,
                 const Sid* owner = nullptr) {
    auto q = std::make_unique<QFCB>();
    names_.push_back(name);
    q->name = View(names_.back());
    q->device = device;
    q->flags = volume_type(extension_of(device)) | (directory ? QFCB_DIRECTORY : 0);
    InitializeListHead(&q->links);
    InitializeListHead(&q->file_objects);
    if (owner) std::copy(owner->begin(), owner->end(), q->owner_sid);
    qfcbs_.push_back(std::move(q));
    return qfcbs_.back().get();
  }

  // A QFCB whose applicable list holds exactly the given entries, in order.
  QFCB* ListOf(std::initializer_list<std::pair<FILE_QUOTA*, uint32_t>> entries) {
    QFCB* q = MakeQfcb(control(), u"\\f");
    QUOTA_LIST** tail = &q->quota_list;
    for (auto [node, index] : entries) {
      QUOTA_LIST* item = allocate_quota_list();
      item->node = node;
      item->index = index;
      const QUOTA_ENTRY& e = node->entries[index];
      if (static_cast<__int128>(e.perm_quota) + e.overdraft < e.used_quota) item->flags |= QL_OVER_LIMIT;
      *tail = item;
      tail = &item->next;
    }
    return q;
  }

  // (node, index) pairs of the file's list, front first.
  static std::vector<std::pair<FILE_QUOTA*, uint32_t>> ListEntries(const QFCB* q) {
    std::vector<std::pair<FILE_QUOTA*, uint32_t>> out;
    for (QUOTA_LIST* l = q->quota_list; l; l = l->next) out.emplace_back(l->node, l->index);
    return out;
  }

 private:
  TestDevice* NewDevice(uint32_t type, const std::u16string& name) {
    devices_.emplace_back();
    TestDevice* d = &devices_.back();
    d->name = name;
    d->device.Type = IO_TYPE_DEVICE;
    d->device.DriverObject = &driver_;
    d->device.StackSize = 1;
    d->device.DeviceExtension = &d->ext;
    d->ext.type = FILTER_EXTENSION_TYPE;
    d->ext.size = sizeof(FILTER_DEVICE_EXTENSION);
    d->ext.device = &d->device;
    d->ext.flags = type;
    InitializeListHead(&d->ext.quota_objects);
    InitializeListHead(&d->ext.qfcbs);
    d->ext.name = View(d->name);
    return d;
  }

  std::deque<TestDevice> devices_;
  TestDevice* control_ = nullptr;
  std::deque<std::u16string> names_;
  std::vector<std::unique_ptr<QFCB>> qfcbs_;
  LONG pool_baseline_ = 0;
};

}  // namespace gvfilter_test
