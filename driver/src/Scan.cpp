// The usage count. Every entry of the object is reset to 0 and each file
// below its path is charged what its folder's listing read of it, while
// the filter goes on charging what requests change.
//
// The count is exact while files change because each name's read is in
// line with that name's charges: every change is either in what the count
// read of the name or charged after that read, never both, never neither.
//   - A request that may change a file's allocation holds the file's folder
//     (a rename also its target's folder) from the moment it holds the file,
//     before it changes anything on disk, until its change is charged
//     (hold_change_folders ... end_change_hold).
//   - A count reads a folder one listing call at a time, each call (about a
//     hundred names, each read by the file system as the call hands it
//     over) while it holds that folder the other way: no change of a name
//     directly in it is then between its start and its charge
//     (begin_folder_read waits for those under way and makes new ones wait
//     until end_folder_read). Between calls the folder is free.
//   - So every change of a name charged before the call that read it is in
//     the read and is taken back in that same hold (settle_upcased); every
//     change charged after it is not, and stays. A name handed over as gone
//     was read absent the same way. A name met a second time (made anew
//     after its read) keeps its first read.
//   - A name the listing never hands over (made, removed or renamed while
//     the calls went on) but whose changes were noted is read once the
//     listing has ended, in as short holds, as it is then and the way the
//     listing reads a name (a listing of that name alone, which the file
//     system answers by one look-up of the name, not by reading the folder:
//     a file held open or being removed is read from its entry like any
//     other, never taken for empty because it cannot be opened), and its
//     changes so far are taken back. A name the listing
//     never met and with no change noted by then held no allocation the
//     count could miss (a file that had any and left was charged leaving),
//     so what is charged for it later is all of it.
//   - A folder that is gone when the walk comes to it was read empty: what
//     was charged below it is taken back (settle_folder).
//   - A folder moved into, out of or within the counted path would move a
//     whole subtree past the walk: such a move and the count never overlap
//     (begin_folder_move waits a short while for the count, then refuses the
//     move; a count waits for the moves under way).
// Nothing of a count is settled by timing or by comparing sizes; a change
// charged after the count has ended is charged as any other.
#include "Scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nt/Debug.h"
#include "nt/Dispatcher.h"
#include "nt/Event.h"
#include "nt/Mutex.h"
#include "nt/Object.h"
#include "nt/Pool.h"
#include "nt/Random.h"
#include "nt/Security.h"

#include "MeasureShare.h"
#include "nt/Sid.h"
#include "nt/ZwFile.h"

#include "QuotaFile.h"
#include "Usage.h"
#include "Intercept.h"
#include "Qfcb.h"

void (*scan_listing_hook)() = nullptr;
void (*scan_unmet_hook)() = nullptr;
void (*scan_start_hook)() = nullptr;
void (*scan_end_hook)() = nullptr;
std::atomic<void (*)()> change_wait_hook{nullptr};
std::atomic<void (*)()> scan_read_wait_hook{nullptr};
std::atomic<void (*)()> walk_wait_hook{nullptr};
std::atomic<void (*)()> scan_cancel_hook{nullptr};
std::atomic<void (*)()> move_onto_wait_hook{nullptr};

namespace {

constexpr ULONG kScanTag = 0x6e616353;  // 'Scan'
// A folder's listing is read 16 KiB at a time: about a hundred entries per
// request, each of which now brings what the count needs of its file.
constexpr ULONG kListingBytes = 16384;
constexpr ULONG kSecurityBytes = 1024;
constexpr ULONG kNameInfoBytes = 528;  // 4-byte length, then room for 262 characters
constexpr KPRIORITY kScanPriority = 7;
// The scan's own thread and the workers it starts to walk folders beside
// it: a folder's walk is a listing and a host call or two per file, so a
// few threads keep the host busy without crowding out the file servers.
constexpr int kScanThreads = 4;

KMUTEX scan_in_progress;
// The threads of the running scan: slot 0 the scan's own, then its workers.
// Each is set by its thread before that thread issues any request and
// cleared before it ends.
std::atomic<PETHREAD> scan_threads[kScanThreads];
std::atomic<int> workers_running{0};

// The running scan as a stop sees it, under run_lock: its object, whether
// scans are refused (the filter is stopping), and how many scans have ended
// (a stop waits for that to move). The walk reads `cancel` before each
// listing and each folder it opens, so a cancelled scan ends within one
// request of each of its threads.
std::mutex run_lock;
std::condition_variable run_ended;
FILE_QUOTA* running_object = nullptr;
bool scans_refused = false;
uint64_t scans_ended = 0;
std::atomic<bool> cancel{false};

bool cancelled() { return cancel.load(std::memory_order_relaxed); }

std::u16string upcased(std::u16string_view name) {
  std::u16string key(name);
  for (char16_t& c : key) c = RtlUpcaseUnicodeChar(c);
  return key;
}

// ---- Folder holds --------------------------------------------------------
//
// Changes under way and the folders a count is reading, by folder key in a
// fixed table of slots (keys sharing a slot only wait for each other a
// little longer), and the folder moves under way with the path the running
// count walks. hold_lock guards all of it; it is taken last, after any
// other lock, and nothing else is taken or waited for while it is held.
// A count holds a folder for one listing call and what it hands over at a
// time, never for the whole folder, so a change waits at most that long
// whatever the folder's size. Folder keys are hashed with a secret drawn at
// each start, so no user can choose names whose folders share a slot with
// another user's.
//
// Neither side can hold the other off for good: a read waits for the
// changes under way in its slot and makes new ones wait; a change that has
// to wait for reads makes the reads that come after it wait in turn
// (changes_waiting), so reads that follow one another in its slot (other
// folders of the slot, the next count) never keep it out. The waits cannot
// close a cycle: a change under way waits for no hold; a read under way
// waits only for changes under way; a waiting change only for reads under
// way; a read not yet begun only for waiting changes. Folder moves and
// counts take turns the same way: a move waiting for a count's walk goes
// before the count that starts after it (moves_waiting); a count not yet
// walking waits only for waiting moves, which wait only for a walk under
// way, and there is none then.
constexpr size_t kFolderSlots = kFolderHoldSlots;
static_assert(kFolderSlots < 0xFFFF, "QFCB::change_slots holds 1 + a slot in 16 bits");
std::mutex hold_lock;
std::condition_variable hold_changed;
int changes_held[kFolderSlots];
int folders_read[kFolderSlots];
int changes_waiting[kFolderSlots];

size_t slot_of(uint64_t key) { return key % kFolderSlots; }

struct FOLDER_MOVE {
  uint64_t id;
  DEVICE_OBJECT* device;
  std::u16string from;  // upcased
  std::u16string to;
};
std::vector<FOLDER_MOVE> moves_under_way;
uint64_t last_move_id = 0;
// Folder moves waiting for the running count's walk to end. A count that
// starts meanwhile lets them go first, as reads let waiting changes go, so
// counts following one another never keep a move waiting.
int moves_waiting = 0;
// The running count's volume (main_device: every volume) and upcased path;
// no device while no count runs.
DEVICE_OBJECT* walked_device = nullptr;
std::u16string walked_path;

// The key of the folder keys, drawn at each start (init_scan).
uint64_t key_secret[2];

// The folder key of an upcased-on-the-fly path: SipHash-2-4 under the
// start's secret over its upcased characters (two bytes each, low first).
class KEY_HASH {
 public:
  KEY_HASH()
      : v0_(key_secret[0] ^ 0x736f6d6570736575ull),
        v1_(key_secret[1] ^ 0x646f72616e646f6dull),
        v2_(key_secret[0] ^ 0x6c7967656e657261ull),
        v3_(key_secret[1] ^ 0x7465646279746573ull) {}

  void add(std::u16string_view text) {
    for (char16_t c : text) {
      char16_t up = RtlUpcaseUnicodeChar(c);
      byte(static_cast<uint8_t>(up & 0xFF));
      byte(static_cast<uint8_t>(up >> 8));
    }
  }

  uint64_t value() const {
    KEY_HASH k = *this;
    uint64_t last = (k.length_ << 56) | k.tail_;
    k.v3_ ^= last;
    k.rounds(2);
    k.v0_ ^= last;
    k.v2_ ^= 0xFF;
    k.rounds(4);
    return k.v0_ ^ k.v1_ ^ k.v2_ ^ k.v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      v0_ += v1_;
      v1_ = rotl(v1_, 13) ^ v0_;
      v0_ = rotl(v0_, 32);
      v2_ += v3_;
      v3_ = rotl(v3_, 16) ^ v2_;
      v0_ += v3_;
      v3_ = rotl(v3_, 21) ^ v0_;
      v2_ += v1_;
      v1_ = rotl(v1_, 17) ^ v2_;
      v2_ = rotl(v2_, 32);
    }
  }
  void byte(uint8_t b) {
    tail_ |= static_cast<uint64_t>(b) << (8 * (length_ & 7));
    if ((++length_ & 7) != 0) return;
    v3_ ^= tail_;
    rounds(2);
    v0_ ^= tail_;
    tail_ = 0;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

// The key of a folder given by its full name (volume device name and path);
// a closing backslash is not part of it.
uint64_t folder_key(std::u16string_view full) {
  while (!full.empty() && full.back() == u'\\') full.remove_suffix(1);
  KEY_HASH k;
  k.add(full);
  return k.value();
}

// Whether upcased path `inner` is `outer` or below it.
bool at_or_below(std::u16string_view inner, std::u16string_view outer) {
  while (!outer.empty() && outer.back() == u'\\') outer.remove_suffix(1);
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || inner[outer.size()] == u'\\';
}

// Whether a move on `device` between the two paths may disturb the running
// count's walk. hold_lock held.
bool move_meets_walk(DEVICE_OBJECT* device, const std::u16string& from, const std::u16string& to) {
  if (!walked_device) return false;
  if (walked_device != main_device && walked_device != device) return false;
  if (walked_device == main_device) return true;
  for (const std::u16string* p : {&from, &to})
    if (at_or_below(*p, walked_path) || at_or_below(walked_path, *p)) return true;
  return false;
}

// A count about to start on `first`: lets the folder moves that waited for
// the last count go first, then waits until no folder move that may disturb
// its walk is under way; later ones wait for the count to end.
void begin_walk(FILE_QUOTA* first) {
  std::u16string path;
  if (first->device != main_device) {
    acquire_global_mutex();
    path = upcased(GvView(first->path));
    release_global_mutex();
  }
  std::unique_lock<std::mutex> lock(hold_lock);
  if (moves_waiting > 0) {
    if (auto hook = walk_wait_hook.load()) {
      lock.unlock();
      hook();
      lock.lock();
    }
    hold_changed.wait(lock, [] { return moves_waiting == 0; });
  }
  walked_device = first->device;
  walked_path = std::move(path);
  hold_changed.wait(lock, [] {
    for (const FOLDER_MOVE& m : moves_under_way)
      if (move_meets_walk(m.device, m.from, m.to)) return false;
    return true;
  });
}

void end_walk() {
  {
    std::lock_guard<std::mutex> lock(hold_lock);
    walked_device = nullptr;
    walked_path.clear();
  }
  hold_changed.notify_all();
}

// The running scan's entries as they were before it reset them, and what it
// has charged each since, by entry ordinal (the node's place in the
// object's chain times node capacity plus index); global_mutex guards
// them. A cancelled scan puts each reset entry back to its earlier usage
// plus whatever other requests charged it meanwhile.
struct ENTRY_MARK {
  bool reset;
  int64_t used;
  int64_t high;
  int64_t scanned;
  // What decreases the count took back could not take off when charged
  // (COUNTED_CHANGE::owed): a cancelled count takes it off after all.
  int64_t owed_back;
};
std::vector<ENTRY_MARK> marks;

size_t ordinal(size_t place, uint32_t index) { return place * FILE_QUOTA_CAPACITY + index; }

// What the filter charged the counted object's entries for each name while
// the count runs and the name's folder has not been read (global_mutex
// guards it), summed per entry. When the folder is read, all of it is in
// the read and is taken back, as the count's own charge (marks), so a
// cancelled count still puts back every change other requests made. What
// is left when the count ends (names in folders read before the change, or
// never read) stays.
struct COUNTED_CHANGE {
  size_t at;       // entry ordinal in the counted object
  int64_t amount;  // what the entry's usage changed by
  // What decreases could not take off because the entry was at 0 (the
  // count had not yet charged what they take off): taken off once the
  // change is known to stay.
  int64_t owed;
};
// The changes noted for one name, and the name's last part as the last
// request that changed it spelled it (a read of the name alone asks for
// that spelling first).
struct NOTED_CHANGES {
  std::u16string spelling;
  std::vector<COUNTED_CHANGE> changes;
};
FILE_QUOTA* counting = nullptr;  // the object being counted, none between counts
std::map<std::u16string, NOTED_CHANGES> changes_by_file;  // by upcased full name

std::u16string child_path(const std::u16string& folder, std::u16string_view name) {
  std::u16string path = folder;
  if (path.empty() || path.back() != u'\\') path += u'\\';
  path += name;
  return path;
}

// The counted object's entry of an ordinal; none past its last. global_mutex
// held.
QUOTA_ENTRY* counted_entry(size_t at) {
  FILE_QUOTA* n = counting;
  for (size_t place = at / FILE_QUOTA_CAPACITY; n && place > 0; --place) n = n->next;
  uint32_t index = static_cast<uint32_t>(at % FILE_QUOTA_CAPACITY);
  return n && index < n->count ? &n->entries[index] : nullptr;
}

// Takes back a name's changes, as the count's own. global_mutex held.
void take_back(const std::vector<COUNTED_CHANGE>& changes) {
  for (const COUNTED_CHANGE& c : changes) {
    QUOTA_ENTRY* e = counted_entry(c.at);
    if (!e) continue;
    e->used_quota = saturating_add(e->used_quota, -c.amount);
    if (e->used_quota < 0) e->used_quota = 0;
    if (c.at < marks.size()) {
      marks[c.at].scanned -= c.amount;
      marks[c.at].owed_back += c.owed;
    }
  }
}

// Takes off what the decreases that stay could not. global_mutex held.
void pay_owed(std::vector<COUNTED_CHANGE>* changes) {
  for (COUNTED_CHANGE& c : *changes) {
    if (c.owed == 0) continue;
    if (QUOTA_ENTRY* e = counted_entry(c.at)) lower_usage(e, c.owed);
    c.owed = 0;
  }
}

// The folder (full name, upcased or not) has been read: the changes noted
// for the names directly in it are in the read and are taken back; with
// `below`, those of every name below it too (a folder found gone).
// global_mutex held.
void settle_folder(const std::u16string& folder, bool below) {
  if (changes_by_file.empty()) return;
  std::u16string prefix = upcased(child_path(folder, u""));
  for (auto it = changes_by_file.lower_bound(prefix);
       it != changes_by_file.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    if (!below && it->first.find(u'\\', prefix.size()) != std::u16string::npos) {
      ++it;
      continue;
    }
    take_back(it->second.changes);
    it = changes_by_file.erase(it);
  }
}

bool changes_by_file_empty() {
  acquire_global_mutex();
  bool empty = changes_by_file.empty();
  release_global_mutex();
  return empty;
}

// A name (full, upcased) the count has read, present or absent: its
// changes so far are in the read and are taken back. global_mutex held.
void settle_upcased(const std::u16string& key) {
  auto it = changes_by_file.find(key);
  if (it == changes_by_file.end()) return;
  take_back(it->second.changes);
  changes_by_file.erase(it);
}

// The count's start is a file it has read: its changes are taken back.
// global_mutex held.
void settle_name(const std::u16string& name) { settle_upcased(upcased(name)); }

// The count is over: what decreases still owe is taken off, and nothing
// more is noted. global_mutex held.
void end_counted_changes() {
  for (auto& [name, noted] : changes_by_file) pay_owed(&noted.changes);
  changes_by_file.clear();
  counting = nullptr;
}

struct SCAN_ARGS {
  KEVENT ready;  // set by the scan thread once the count is over
  NTSTATUS result;
  FILE_QUOTA* first;
  size_t budget;      // the names a measure may meet; 0: no bound
  bool over_budget;   // set by the scan's thread: it met more and was cut short
};

// One open file or folder of the walk. A folder keeps its listing buffer
// and its place in it while the files it lists are counted.
struct SCAN_STATE {
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  FILE_BASIC_INFORMATION basic;
  FILE_STANDARD_INFORMATION standard;
  alignas(8) uint8_t listing[kListingBytes];
  ULONG filled;  // bytes of the listing buffer holding entries
  ULONG next;    // offset of the next entry to take; filled when used up
  bool restart;
  alignas(8) uint8_t security[kSecurityBytes];
  // While folders it listed wait to be opened relative to it: how many do
  // (atomic). The last one open closes it.
  int waiting;
};

// A folder met in a listing, walked once its parent's listing has ended:
// its listing entry (the backdoor's size when it cannot be opened), its
// name, its full name and the open parent it is opened relative to.
struct PENDING_FOLDER {
  FILE_DIRECTORY_INFORMATION entry;
  std::u16string name;
  std::u16string path;
  SCAN_STATE* parent;
};

// What one scan walks: the object, the volume's device name (the backdoor
// finds its extension by it, never by a pointer kept across requests) and
// whether files' owners are read (the volume keeps them and the object has
// owner entries); and the folders waiting to be walked,
// which the scan's threads share. Each waiting folder is taken by exactly
// one thread, which charges its files, so every file is charged once.
// The walk has ended when none waits and no thread holds one (whose
// listing could add more).
struct WALK {
  WALK(FILE_QUOTA* first_node, std::u16string volume_name, bool keeps_owners)
      : first(first_node), volume(std::move(volume_name)), owners(keeps_owners) {}

  FILE_QUOTA* first;
  std::u16string volume;
  bool owners;
  std::mutex lock;  // guards `pending` and `busy`
  std::condition_variable wake;
  std::vector<PENDING_FOLDER> pending;  // taken last first: the walk stays depth first
  int busy = 0;                         // threads walking a folder taken from `pending`
  // A measure's bound: the names it may meet (0: none); past it the count
  // is cut short and `over_budget` says why.
  size_t budget = 0;
  // The bytes a listing call may fill: a measure's calls hand over about
  // as many names as its bound, so a folder past it is known for a few
  // files' reads rather than a whole call's.
  ULONG listing_bytes = kListingBytes;
  std::atomic<size_t> met{0};
  std::atomic<bool> over_budget{false};
  // A measure's last moment to wait for a folder's read hold (changes of
  // the folder under way): it runs inside a rename that keeps every other
  // rename between folders of the volume waiting. None: no bound.
  std::optional<std::chrono::steady_clock::time_point> read_deadline;
};

// The listing bytes of a measure bounded to `budget` names: room for the
// bound, one name past it and the two dot entries at the smallest entry
// size plus eight characters, never less than one entry of the longest
// name.
ULONG measure_listing_bytes(size_t budget) {
  constexpr size_t kHead = offsetof(FILE_OWNER_DIRECTORY_INFORMATION, FileName);
  constexpr size_t kSmallest = (kHead + sizeof(char16_t) + 7) & ~size_t{7};
  constexpr size_t kLongest = (kHead + 255 * sizeof(char16_t) + 7) & ~size_t{7};
  size_t bytes = std::max(kLongest, (std::min<size_t>(budget, kListingBytes) + 3) * (kSmallest + 16));
  return static_cast<ULONG>(std::min<size_t>(bytes, kListingBytes));
}

// The walk has met `names` more names: false, and the count cut short,
// once a bounded walk has met more than its bound.
bool spend(WALK& walk, size_t names) {
  if (walk.budget == 0) return true;
  if (walk.met.fetch_add(names) + names <= walk.budget) return true;
  walk.over_budget = true;
  cancel = true;
  return false;
}

// Takes the folder's read hold for the walk. A measure that cannot have it
// by its deadline is cut short as one past its bound (nothing is charged:
// the move is refused as one to another device); the hold is counted all
// the same, so the caller gives it up as usual.
void hold_for_read(WALK& walk, uint64_t key) {
  if (!walk.read_deadline) return begin_folder_read(key);
  if (begin_folder_read_until(key, *walk.read_deadline)) return;
  walk.over_budget = true;
  cancel = true;
}

SCAN_STATE* new_state() {
  auto* s = static_cast<SCAN_STATE*>(ExAllocatePoolWithTag(PagedPool, sizeof(SCAN_STATE), kScanTag));
  if (s) std::memset(s, 0, sizeof *s);
  return s;
}

void free_state(SCAN_STATE* s) {
  if (s->handle) ZwClose(s->handle);
  ExFreePool(s);
}

template <typename Entry>
bool is_dot_entry(const Entry* e) {
  return (e->FileNameLength == 2 && e->FileName[0] == u'.') ||
         (e->FileNameLength == 4 && e->FileName[0] == u'.' && e->FileName[1] == u'.');
}

// Opens a file or folder of the walk: enough to read its attributes, size
// and owner, sharing everything, so a file another opener holds without
// sharing cannot be opened and goes through the backdoor.
// An entry of a listing is opened as what the listing says it is (a file
// or a folder), so an entry replaced meanwhile by the other kind fails to
// open rather than being counted as the wrong kind.
NTSTATUS open_for_scan(HANDLE root, UNICODE_STRING* name, const FILE_DIRECTORY_INFORMATION* entry,
                       SCAN_STATE* s) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
  if (entry)
    options |= (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
  return ZwCreateFile(&s->handle, SYNCHRONIZE | FILE_READ_DATA | FILE_READ_ATTRIBUTES, &attributes,
                      &s->iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                      options, nullptr, 0);
}

// The active volume extension of the device name; none when the volume has
// gone meanwhile. global_mutex held.
FILTER_DEVICE_EXTENSION* active_volume(const std::u16string& volume) {
  for (FILTER_DEVICE_EXTENSION* e = control_extension(); e; e = e->next) {
    if (volume_type(e) == VOLUME_TYPE_CONTROL || !(extension_flags(e) & EXT_ACTIVE) || (extension_flags(e) & EXT_DETACHING)) continue;
    if (GvView(e->name) == volume) return e;
  }
  return nullptr;
}

// Charges a file the scan could not open: its charge as the filter tracks
// it, else the listing's allocation (a folder is charged nothing). The file's path is built in a bounded
// buffer; a path that does not fit cannot name a tracked file, so the file
// is charged as untracked (general entry only).
NTSTATUS get_size_through_backdoor(const WALK& walk, HANDLE directory, const UNICODE_STRING* name,
                                   const FILE_DIRECTORY_INFORMATION* entry) {
  if (!entry || !directory) return STATUS_UNSUCCESSFUL;
  auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, kNameInfoBytes, kScanTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, kNameInfoBytes);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwQueryInformationFile(directory, &iosb, buffer, kNameInfoBytes, FileNameInformation);
  if (!NT_SUCCESS(status)) {
    ExFreePool(buffer);
    return status;
  }
  constexpr size_t kRoom = (kNameInfoBytes - offsetof(FILE_NAME_INFORMATION, FileName)) / sizeof(char16_t);
  auto* info = reinterpret_cast<FILE_NAME_INFORMATION*>(buffer);
  size_t dir_chars = info->FileNameLength / sizeof(char16_t);
  size_t name_chars = name->Length / sizeof(char16_t);
  bool fits = info->FileNameLength <= kRoom * sizeof(char16_t) && dir_chars <= kRoom;
  bool separator = fits && !(dir_chars > 0 && info->FileName[dir_chars - 1] == u'\\');
  size_t total = dir_chars + (separator ? 1 : 0) + name_chars;
  fits = fits && total <= kRoom;
  UNICODE_STRING path{0, 0, nullptr};
  if (fits) {
    char16_t* at = info->FileName + dir_chars;
    if (separator) *at++ = u'\\';
    std::memcpy(at, name->Buffer, name->Length);
    path = UNICODE_STRING{static_cast<USHORT>(total * 2), static_cast<USHORT>(kRoom * 2), info->FileName};
  }
  acquire_global_mutex();
  TRACKED_FILE tracked{};
  tracked.kind = TrackedFile::none;
  FILTER_DEVICE_EXTENSION* ext = active_volume(walk.volume);
  if (fits && ext) tracked = tracked_file(ext, &path);
  ExFreePool(buffer);
  if (tracked.kind != TrackedFile::directory) {
    int64_t size = tracked.kind == TrackedFile::charged ? tracked.charged_allocation : entry->AllocationSize.QuadPart;
    bool owner = tracked.kind != TrackedFile::none && tracked.owner_known && walk.owners;
    charge_by_scan_rule(walk.first, owner ? tracked.owner_sid : nullptr, size);
  }
  release_global_mutex();
  return STATUS_SUCCESS;
}

// Charges one opened file: its allocation, to its owner where the walk
// reads owners, else to the general entry only. A file met in a listing is
// charged the allocation its entry gives, so its owner is the one thing
// asked of it (nothing on FAT); the start of the walk has no entry and its
// allocation is asked.
NTSTATUS add_file_to_quota(const WALK& walk, SCAN_STATE* s, const FILE_DIRECTORY_INFORMATION* entry) {
  NTSTATUS status = STATUS_SUCCESS;
  if (entry) {
    s->standard.AllocationSize = entry->AllocationSize;
  } else {
    status = ZwQueryInformationFile(s->handle, &s->iosb, &s->standard, sizeof s->standard, FileStandardInformation);
    if (!NT_SUCCESS(status)) return status;
  }
  uint8_t owner[GV_SID_FIELD_BYTES] = {};
  bool owner_known = false;
  if (walk.owners) {
    ULONG needed = 0;
    status = ZwQuerySecurityObject(s->handle, OWNER_SECURITY_INFORMATION, s->security, sizeof s->security, &needed);
    if (!NT_SUCCESS(status)) return status;
    const SID* sid = GvSecurityDescriptorOwner(s->security, sizeof s->security);
    if (!sid || RtlLengthSid(sid) > GV_SID_FIELD_BYTES) return STATUS_INVALID_SID;
    std::memcpy(owner, sid, RtlLengthSid(sid));
    owner_known = true;
  }
  acquire_global_mutex();
  charge_by_scan_rule(walk.first, owner_known ? owner : nullptr, s->standard.AllocationSize.QuadPart);
  release_global_mutex();
  return STATUS_SUCCESS;
}

// Opens one name (relative to a folder when one is given) into a new state:
// a failed open is tried through the backdoor, then once more. *state is
// none when the name was settled without an open (backdoor) or failed.
// Whether it is a folder comes from its listing entry (the open checked
// it); only the start of the walk, which has none, is asked.
NTSTATUS open_entry(const WALK& walk, HANDLE directory, UNICODE_STRING* name, const FILE_DIRECTORY_INFORMATION* entry,
                    SCAN_STATE** state) {
  *state = nullptr;
  SCAN_STATE* s = new_state();
  if (!s) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = open_for_scan(directory, name, entry, s);
  if (!NT_SUCCESS(status)) {
    NTSTATUS back = get_size_through_backdoor(walk, directory, name, entry);
    if (NT_SUCCESS(back)) {
      ExFreePool(s);
      return back;
    }
    s->handle = nullptr;
    status = open_for_scan(directory, name, entry, s);
    if (!NT_SUCCESS(status)) {
      ExFreePool(s);
      return status;
    }
  }
  if (entry) {
    s->basic.FileAttributes = entry->FileAttributes;
    *state = s;
    return STATUS_SUCCESS;
  }
  status = ZwQueryInformationFile(s->handle, &s->iosb, &s->basic, sizeof s->basic, FileBasicInformation);
  if (!NT_SUCCESS(status)) {
    free_state(s);
    return status;
  }
  *state = s;
  return STATUS_SUCCESS;
}

// One listing call of the folder's names that match `pattern` (none: all
// of them), from the folder's start with `restart`, into its buffer, which
// holds `filled` bytes of entries after it (none on a failure). The listing reads
// each file as it hands it over and gives whether it is held open without
// sharing, and its owner when the walk reads owners
// (FileOwnerDirectoryInformation, else FileHeldDirectoryInformation), so
// no file needs to be opened.
NTSTATUS query_listing(const WALK& walk, SCAN_STATE* s, UNICODE_STRING* pattern, bool restart) {
  s->iosb = IO_STATUS_BLOCK{};
  s->filled = s->next = 0;
  NTSTATUS status = ZwQueryDirectoryFile(s->handle, nullptr, nullptr, nullptr, &s->iosb, s->listing, walk.listing_bytes,
                                         walk.owners ? FileOwnerDirectoryInformation : FileHeldDirectoryInformation,
                                         FALSE, pattern, restart);
  if (status == STATUS_PENDING) status = s->iosb.Status;
  if (NT_SUCCESS(status)) s->filled = static_cast<ULONG>(s->iosb.Information);
  return status;
}

// The walk's next listing call of the folder: false at the end of the
// folder, on a failure or once the count is cancelled.
bool read_listing(const WALK& walk, SCAN_STATE* s) {
  if (scan_listing_hook) scan_listing_hook();
  if (cancelled()) return false;
  bool listed = NT_SUCCESS(query_listing(walk, s, nullptr, s->restart)) && s->filled != 0;
  s->restart = false;
  return listed;
}

// The next entry of the buffer the last listing call filled; none once it
// is used up.
const FILE_OWNER_DIRECTORY_INFORMATION* next_in_listing(SCAN_STATE* s) {
  while (s->next < s->filled) {
    auto* e = reinterpret_cast<const FILE_OWNER_DIRECTORY_INFORMATION*>(s->listing + s->next);
    ULONG name_end = s->next + offsetof(FILE_OWNER_DIRECTORY_INFORMATION, FileName) + e->FileNameLength;
    if (name_end > s->filled) break;  // a malformed entry ends this buffer
    s->next = e->NextEntryOffset ? s->next + e->NextEntryOffset : s->filled;
    return e;
  }
  s->next = s->filled;
  return nullptr;
}

// The directory-listing view of an entry (without its name), which the
// backdoor and a folder's walk take.
FILE_DIRECTORY_INFORMATION directory_entry(const FILE_OWNER_DIRECTORY_INFORMATION& e) {
  FILE_DIRECTORY_INFORMATION d{};
  d.FileIndex = e.FileIndex;
  d.CreationTime = e.CreationTime;
  d.LastAccessTime = e.LastAccessTime;
  d.LastWriteTime = e.LastWriteTime;
  d.ChangeTime = e.ChangeTime;
  d.EndOfFile = e.EndOfFile;
  d.AllocationSize = e.AllocationSize;
  d.FileAttributes = e.FileAttributes;
  return d;
}

// The charges of one folder's listed files, summed per owner and made under
// global_mutex once per folder rather than once per file: charges only add,
// so the sums come to the same usage.
class FOLDER_CHARGES {
 public:
  explicit FOLDER_CHARGES(FILE_QUOTA* first) : first_(first) {}
  ~FOLDER_CHARGES() { flush(); }

  // Adds a file's allocation to its owner's sum (none: general entry only).
  void add(const uint8_t* owner, int64_t size) {
    for (int i = 0; i < count_; ++i) {
      SUM& s = sums_[i];
      if (s.owned == (owner != nullptr) && (!owner || sids_equal(s.owner, owner))) {
        s.size += size;
        return;
      }
    }
    if (count_ == kSums) flush();
    SUM& s = sums_[count_++];
    s.owned = owner != nullptr;
    if (owner) std::memcpy(s.owner, owner, RtlLengthSid(owner));
    s.size = size;
  }

  void flush() {
    if (count_ == 0) return;
    acquire_global_mutex();
    for (int i = 0; i < count_; ++i) charge_by_scan_rule(first_, sums_[i].owned ? sums_[i].owner : nullptr, sums_[i].size);
    release_global_mutex();
    count_ = 0;
  }

 private:
  static constexpr int kSums = 8;
  struct SUM {
    bool owned;
    uint8_t owner[GV_SID_FIELD_BYTES];
    int64_t size;
  };
  FILE_QUOTA* first_;
  SUM sums_[kSums];
  int count_ = 0;
};

// Charges a file from its listing entry: its allocation, to the owner the
// entry gives where the walk reads owners, else to the general entry only.
// STATUS_INVALID_SID when the walk reads owners and the entry gave none.
NTSTATUS add_listed_file(const WALK& walk, const FILE_OWNER_DIRECTORY_INFORMATION& e, FOLDER_CHARGES* charges) {
  const uint8_t* owner = nullptr;
  if (walk.owners) {
    if (!(e.EntryFlags & OWNER_ENTRY_KNOWN)) return STATUS_INVALID_SID;
    if (!GvValidSidBytes(e.Owner, sizeof e.Owner) || RtlLengthSid(e.Owner) > GV_SID_FIELD_BYTES)
      return STATUS_INVALID_SID;
    owner = e.Owner;
  }
  charges->add(owner, e.AllocationSize.QuadPart);
  return STATUS_SUCCESS;
}

UNICODE_STRING counted(const char16_t* text, size_t bytes) {
  return UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), const_cast<char16_t*>(text)};
}

// Closes a folder whose listed folders were waiting on it once the last of
// them is open.
void release_parent(SCAN_STATE* parent) {
  if (__atomic_sub_fetch(&parent->waiting, 1, __ATOMIC_ACQ_REL) == 0) free_state(parent);
}

// Counts a file its folder's listing met (or passes it over). A file the
// listing counts whole; one held open without sharing (which an open of the
// scan could not read) goes through the backdoor, as a failed open would.
void count_listed_file(const WALK& walk, SCAN_STATE* folder, const FILE_OWNER_DIRECTORY_INFORMATION& e,
                       FOLDER_CHARGES* charges) {
  if (!(e.EntryFlags & OWNER_ENTRY_HELD) && NT_SUCCESS(add_listed_file(walk, e, charges))) return;
  FILE_DIRECTORY_INFORMATION entry = directory_entry(e);
  UNICODE_STRING name = counted(e.FileName, e.FileNameLength);
  if ((e.EntryFlags & OWNER_ENTRY_HELD) && NT_SUCCESS(get_size_through_backdoor(walk, folder->handle, &name, &entry)))
    return;
  SCAN_STATE* file = nullptr;
  if (!NT_SUCCESS(open_entry(walk, folder->handle, &name, &entry, &file)) || !file) return;
  add_file_to_quota(walk, file, &entry);
  free_state(file);
}

constexpr size_t kUnmetPerStep = kUnmetNamesPerStep;

// What one listing call of the folder handed over, counted while the
// folder is held for reading: each file charged from its entry (or opened,
// or through the backdoor), each folder kept for the walk, and the changes
// noted for every name the call named (present or gone) taken back, as
// they are in what the call read. A name met again (made anew after its
// first read) is passed over: its first read stands and its changes since
// stay. `met` gathers the names met as the folder spells them (names that
// differ only in case are files of their own), `listed` the same upcased.
void count_listing(WALK& walk, SCAN_STATE* folder, const std::u16string& path, const std::u16string& prefix,
                   std::unordered_set<std::u16string>* met, std::unordered_set<std::u16string>* listed,
                   std::vector<PENDING_FOLDER>* folders) {
  std::vector<std::u16string> names;
  {
    FOLDER_CHARGES charges(walk.first);
    while (const FILE_OWNER_DIRECTORY_INFORMATION* e = next_in_listing(folder)) {
      if (is_dot_entry(e)) continue;
      std::u16string_view entry_name(e->FileName, e->FileNameLength / sizeof(char16_t));
      if (!met->emplace(entry_name).second) continue;
      std::u16string key = upcased(entry_name);
      names.push_back(prefix + key);
      listed->insert(std::move(key));
      if (e->EntryFlags & OWNER_ENTRY_GONE) continue;
      if (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders->push_back(PENDING_FOLDER{directory_entry(*e), std::u16string(entry_name),
                                          child_path(path, entry_name), folder});
        continue;
      }
      count_listed_file(walk, folder, *e, &charges);
    }
  }
  spend(walk, names.size());
  // A cancelled count puts its totals back: nothing more is taken back.
  if (cancelled() || changes_by_file_empty()) return;
  acquire_global_mutex();
  for (const std::u16string& name : names) settle_upcased(name);
  release_global_mutex();
}

// A name the folder's listing never handed over: its upcased full name and
// its last part as its last change spelled it.
struct UNMET_NAME {
  std::u16string full;
  std::u16string spelling;
};

// The names directly in the folder whose changes the count noted and whose
// listing never handed them over: names made, removed or renamed while the
// listing went on, which it may or may not meet. global_mutex held.
std::vector<UNMET_NAME> unmet_names(const std::u16string& prefix, const std::unordered_set<std::u16string>& listed) {
  std::vector<UNMET_NAME> unmet;
  for (auto it = changes_by_file.lower_bound(prefix);
       it != changes_by_file.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.find(u'\\', prefix.size()) != std::u16string::npos) continue;  // below a folder of it
    if (!listed.count(it->first.substr(prefix.size()))) unmet.push_back(UNMET_NAME{it->first, it->second.spelling});
  }
  return unmet;
}

// Reads a name the folder's listing never handed over, as it is now (the
// folder held for reading), the way the listing reads a name: a listing of
// that one name as its last change spelled it (its folder's listing has
// ended, so it may start afresh), which the file system answers by looking
// the name up rather than reading the folder; its entries of the name - the
// one so spelled, else each spelling the folder holds - are counted as the
// listing's are. A file held open, even one being removed, is thus charged
// the allocation it has on disk, as is one the filter has not measured.
// Either way its changes so far are in the read and are taken back, and
// those after stay.
void count_unmet(WALK& walk, SCAN_STATE* folder, const UNMET_NAME& unmet) {
  if (scan_unmet_hook) scan_unmet_hook();
  const std::u16string& full = unmet.full;
  const std::u16string leaf = full.substr(full.rfind(u'\\') + 1);
  const std::u16string& asked = upcased(unmet.spelling) == leaf ? unmet.spelling : leaf;
  UNICODE_STRING name = counted(asked.data(), asked.size() * sizeof(char16_t));
  {
    FOLDER_CHARGES charges(walk.first);
    for (bool restart = true;
         NT_SUCCESS(query_listing(walk, folder, &name, restart)) && folder->filled != 0 && !cancelled();
         restart = false) {
      while (const FILE_OWNER_DIRECTORY_INFORMATION* e = next_in_listing(folder)) {
        // The name is a pattern to the file system: only the name itself
        // is this name's.
        std::u16string_view entry_name(e->FileName, e->FileNameLength / sizeof(char16_t));
        if ((e->EntryFlags & OWNER_ENTRY_GONE) || (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            upcased(entry_name) != leaf)
          continue;
        count_listed_file(walk, folder, *e, &charges);
      }
    }
  }
  if (cancelled()) return;
  acquire_global_mutex();
  settle_upcased(full);
  release_global_mutex();
}

// Counts an open folder (whose full name is `path`) one listing call at a
// time, each under its own read hold of the folder (the caller holds the
// first and has it given up here), so a change of the folder waits at most
// one call whatever the folder's size. Then, in steps as short, the names
// the listing never met but whose changes were noted are read as they are
// then. Each folder it lists is handed to the walk's threads to be opened
// relative to this one, which stays open until they are.
void list_folder(WALK& walk, SCAN_STATE* folder, const std::u16string& path, uint64_t key) {
  std::vector<PENDING_FOLDER> folders;
  std::unordered_set<std::u16string> met, listed;
  const std::u16string prefix = upcased(child_path(path, u""));
  folder->restart = true;
  for (bool first = true;; first = false) {
    if (!first) hold_for_read(walk, key);
    if (!read_listing(walk, folder)) break;  // still held: the unmet names are taken in this hold
    count_listing(walk, folder, path, prefix, &met, &listed, &folders);
    end_folder_read(key);
  }
  std::vector<UNMET_NAME> unmet;
  if (!cancelled()) {
    acquire_global_mutex();
    unmet = unmet_names(prefix, listed);
    release_global_mutex();
  }
  for (size_t at = 0;;) {
    size_t end = std::min(unmet.size(), at + kUnmetPerStep);
    if (at < end && spend(walk, end - at))
      for (size_t i = at; i < end && !cancelled(); ++i) count_unmet(walk, folder, unmet[i]);
    at = end;
    if (at >= unmet.size() || cancelled()) break;
    end_folder_read(key);
    hold_for_read(walk, key);
  }
  end_folder_read(key);
  if (folders.empty() || cancelled()) {
    free_state(folder);
    return;
  }
  folder->waiting = static_cast<int>(folders.size());
  std::lock_guard<std::mutex> lock(walk.lock);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) walk.pending.push_back(std::move(*it));
  if (folders.size() > 1) walk.wake.notify_all();
}

// Opens a folder that waited (relative to its parent, which is closed once
// the last of its folders is open) and lists it, holding it for reading
// from before the open. A folder that is gone was read empty: what was
// charged below it is taken back.
void walk_pending(WALK& walk, PENDING_FOLDER& pending) {
  if (cancelled()) {
    release_parent(pending.parent);
    return;
  }
  UNICODE_STRING name = counted(pending.name.data(), pending.name.size() * sizeof(char16_t));
  SCAN_STATE* child = nullptr;
  uint64_t key = folder_key(pending.path);
  hold_for_read(walk, key);
  NTSTATUS status = open_entry(walk, pending.parent->handle, &name, &pending.entry, &child);
  release_parent(pending.parent);
  if (NT_SUCCESS(status) && child) {
    list_folder(walk, child, pending.path, key);
    return;
  }
  if (!cancelled()) {
    acquire_global_mutex();
    settle_folder(pending.path, true);
    release_global_mutex();
  }
  end_folder_read(key);
}

// One thread's share of the walk: takes waiting folders until none waits
// and no other thread is walking one.
void walk_folders(WALK& walk) {
  std::unique_lock<std::mutex> lock(walk.lock);
  for (;;) {
    walk.wake.wait(lock, [&] { return !walk.pending.empty() || walk.busy == 0; });
    if (walk.pending.empty()) break;
    PENDING_FOLDER pending = std::move(walk.pending.back());
    walk.pending.pop_back();
    ++walk.busy;
    lock.unlock();
    walk_pending(walk, pending);
    lock.lock();
    if (--walk.busy == 0 && walk.pending.empty()) walk.wake.notify_all();
  }
}

// A worker of the scan: waits until its priority is set, makes itself one
// of the scan's threads and walks beside the scan's own thread.
struct WORKER_START {
  WALK* walk;
  KEVENT* ready;
  int slot;
};

void scan_worker(PVOID context) {
  auto* start = static_cast<WORKER_START*>(context);
  KeWaitForSingleObject(start->ready, Executive, KernelMode, FALSE, nullptr);
  scan_threads[start->slot] = KeGetCurrentThread();
  walk_folders(*start->walk);
  scan_threads[start->slot] = nullptr;
  workers_running.fetch_sub(1);
}

// Walks the folders waiting in `walk` with the scan's own thread and as
// many workers as can be started, and returns once every worker has ended:
// nothing of the walk outlives it.
void walk_in_parallel(WALK& walk) {
  KEVENT ready;
  KeInitializeEvent(&ready, NotificationEvent, FALSE);
  WORKER_START starts[kScanThreads];
  HANDLE workers[kScanThreads] = {};
  int started = 0;
  for (int slot = 1; slot < kScanThreads; ++slot) {
    starts[slot] = WORKER_START{&walk, &ready, slot};
    workers_running.fetch_add(1);
    if (!NT_SUCCESS(PsCreateSystemThread(&workers[started], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, scan_worker,
                                         &starts[slot]))) {
      workers_running.fetch_sub(1);
      break;
    }
    KPRIORITY priority = kScanPriority;
    ZwSetInformationThread(workers[started], ThreadPriority, &priority, sizeof priority);
    ++started;
  }
  KeSetEvent(&ready, 0, FALSE);
  walk_folders(walk);
  for (int i = 0; i < started; ++i) {
    ZwWaitForSingleObject(workers[i], FALSE, nullptr);
    ZwClose(workers[i]);
  }
}

// Whether the folder's listing, read without holding it, hands over more
// names than a measure's bound (cut short then, as a count past its bound).
// The names may change meanwhile: what this finds only ever refuses a move,
// which a measure may always do; a folder within the bound is then counted
// under the holds as any other.
bool peek_past_budget(WALK& walk, SCAN_STATE* folder) {
  size_t names = 0;
  for (bool restart = true; names <= walk.budget && !cancelled() &&
                            NT_SUCCESS(query_listing(walk, folder, nullptr, restart)) && folder->filled != 0;
       restart = false) {
    while (const FILE_OWNER_DIRECTORY_INFORMATION* e = next_in_listing(folder))
      if (!is_dot_entry(e)) ++names;
  }
  folder->filled = folder->next = 0;
  return names > walk.budget && !spend(walk, names);
}

// Counts one file or folder tree. Folders wait in the walk (not on a
// thread's stack), so a tree of any depth never exhausts a stack. A
// folder's files are counted while it is listed and its folders after,
// and a folder is closed as soon as its last folder is open: a chain of
// folders thousands deep holds two open at a time, and each open is
// relative to its parent, so its cost does not grow with the depth. A
// folder that cannot be opened (it vanished, handles ran out) is passed
// over. Only names the volume lists are walked: the file system below
// never lists or opens links, so the walk follows none and never leaves
// the volume.
NTSTATUS scan_recursively(WALK& walk, UNICODE_STRING* start) {
  if (scan_start_hook) scan_start_hook();
  const std::u16string start_path(GvView(*start));
  // The start's folder is held while the start, when a file, is read.
  size_t cut = start_path.rfind(u'\\');
  uint64_t parent_key = folder_key(std::u16string_view(start_path).substr(0, cut == std::u16string::npos ? 0 : cut));
  hold_for_read(walk, parent_key);
  SCAN_STATE* root = nullptr;
  NTSTATUS status = open_entry(walk, nullptr, start, nullptr, &root);
  if (!NT_SUCCESS(status) || !root) {
    end_folder_read(parent_key);
    return status;
  }
  if (!(root->basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // The object is this one file: what was charged for it is in the read.
    status = add_file_to_quota(walk, root, nullptr);
    acquire_global_mutex();
    settle_name(start_path);
    release_global_mutex();
    end_folder_read(parent_key);
    free_state(root);
    return status;
  }
  end_folder_read(parent_key);
  uint64_t key = folder_key(start_path);
  if (walk.budget && !try_begin_folder_read(key)) {
    // A move's measure does not wait inside the rename for changes of the
    // folder under way when a look without the hold already finds more
    // names than its bound: nothing is charged then, the move is refused.
    if (peek_past_budget(walk, root)) {
      free_state(root);
      return STATUS_SUCCESS;
    }
    hold_for_read(walk, key);
  } else if (!walk.budget) {
    begin_folder_read(key);
  }
  list_folder(walk, root, start_path, key);
  // A move's measure meets a few dozen names: its own thread walks them
  // sooner than workers could be started.
  if (!walk.pending.empty()) walk.budget ? walk_folders(walk) : walk_in_parallel(walk);
  return STATUS_SUCCESS;
}

void reset_usage(FILE_QUOTA* first) {
  acquire_global_mutex();
  marks.clear();
  changes_by_file.clear();
  counting = first;
  size_t place = 0;
  for (FILE_QUOTA* n = first; n; n = n->next, ++place) {
    marks.resize(ordinal(place + 1, 0), ENTRY_MARK{});
    for (uint32_t i = 0; i < n->count; ++i) {
      QUOTA_ENTRY& e = n->entries[i];
      size_t at = ordinal(place, i);
      if (e.flags & QE_DISABLED) continue;
      marks[at] = ENTRY_MARK{true, e.used_quota, e.high_water_mark, 0, 0};
      e.used_quota = 0;
    }
  }
  release_global_mutex();
}

// Undoes a cancelled scan's count: each entry it reset gets its earlier
// usage back, plus what other requests charged it while the scan ran.
void restore_usage(FILE_QUOTA* first) {
  acquire_global_mutex();
  size_t place = 0;
  for (FILE_QUOTA* n = first; n; n = n->next, ++place) {
    for (uint32_t i = 0; i < n->count; ++i) {
      size_t at = ordinal(place, i);
      if (at >= marks.size() || !marks[at].reset) continue;
      QUOTA_ENTRY& e = n->entries[i];
      int64_t used = marks[at].used + (e.used_quota - marks[at].scanned);
      e.used_quota = used;
      e.high_water_mark = std::max(marks[at].high, used);
      if (marks[at].owed_back != 0) lower_usage(&e, marks[at].owed_back);
    }
  }
  marks.clear();
  release_global_mutex();
}

// Whether the object has an owner entry that is not disabled: only then
// does a file's owner change what the count charges. global_mutex held.
bool has_owner_entries(const FILE_QUOTA* first) {
  for (const FILE_QUOTA* n = first; n; n = n->next)
    for (uint32_t i = 0; i < n->count; ++i)
      if ((n->entries[i].flags & QE_OWNER) && !(n->entries[i].flags & QE_DISABLED)) return true;
  return false;
}

NTSTATUS scan_volume(FILE_QUOTA* first, const std::u16string& volume, uint32_t type, std::u16string_view path,
                     SCAN_ARGS* args = nullptr) {
  // Owners are read only where they are kept and the object has an entry
  // they can be charged to: otherwise every file goes to the general entry
  // whoever owns it, and a file's owner is one host call more than its size.
  acquire_global_mutex();
  bool owners = type == VOLUME_TYPE_NTFS && has_owner_entries(first);
  release_global_mutex();
  WALK walk(first, volume, owners);
  if (args && args->budget) {
    walk.budget = args->budget;
    walk.listing_bytes = measure_listing_bytes(args->budget);
    if (measure_share_bounded.load())
      walk.read_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMeasureReadWaitMs);
  }
  std::u16string start = volume;
  if (path.empty() || path[0] != u'\\') start += u'\\';
  start += path;
  if (start.size() * 2 > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING name{static_cast<USHORT>(start.size() * 2), static_cast<USHORT>(start.size() * 2), start.data()};
  NTSTATUS status = scan_recursively(walk, &name);
  if (args && walk.over_budget) args->over_budget = true;
  return status;
}

// The machine-wide object: every active volume once. The volumes are taken
// from the chain under global_mutex by name (an extension a remount made
// inactive is skipped, so no volume is counted twice); the walk itself
// opens them by name, so a volume detached meanwhile is simply not found.
NTSTATUS do_complete_scan(FILE_QUOTA* first) {
  reset_usage(first);
  std::vector<std::pair<std::u16string, uint32_t>> volumes;
  acquire_global_mutex();
  for (FILTER_DEVICE_EXTENSION* e = control_extension(); e; e = e->next) {
    if (volume_type(e) == VOLUME_TYPE_CONTROL || (extension_flags(e) & EXT_FILE_SYSTEM) || !(extension_flags(e) & EXT_ACTIVE) ||
        (extension_flags(e) & EXT_DETACHING) || e->name.Length == 0)
      continue;
    std::u16string name(GvView(e->name));
    bool seen = false;
    for (auto& v : volumes) seen = seen || v.first == name;
    if (!seen) volumes.emplace_back(name, volume_type(e));
  }
  release_global_mutex();
  for (auto& v : volumes) {
    if (cancelled()) break;
    scan_volume(first, v.first, v.second, u"\\");
  }
  return STATUS_SUCCESS;
}

// Runs one count on the scan thread; the caller then sets args->ready.
void run_job(SCAN_ARGS* args) {
  FILE_QUOTA* first = args->first;
  if (first->device == main_device) {
    args->result = do_complete_scan(first);
  } else {
    reset_usage(first);
    std::u16string volume;
    std::u16string path;
    uint32_t type = 0;
    acquire_global_mutex();
    FILTER_DEVICE_EXTENSION* ext = extension_of(first->device);
    if (ext) {
      volume.assign(GvView(ext->name));
      type = volume_type(ext);
    }
    path.assign(GvView(first->path));
    release_global_mutex();
    args->result = volume.empty() ? STATUS_OBJECT_PATH_NOT_FOUND : scan_volume(first, volume, type, path, args);
  }
}

// The scan's own thread, made at the first count and kept until the filter
// stops: a count, and above all a move's measure inside its rename, runs
// on it without a thread made for it. It takes one job at a time
// (scan_in_progress serialises them).
struct SCAN_THREAD {
  std::mutex lock;  // guards the fields below
  std::condition_variable wake;
  SCAN_ARGS* job = nullptr;
  bool quit = false;
  HANDLE handle = nullptr;
};

SCAN_THREAD& scan_thread() {
  static auto* thread = new SCAN_THREAD;  // never freed: the thread may outlive statics
  return *thread;
}

void scan_main(PVOID) {
  SCAN_THREAD& t = scan_thread();
  std::unique_lock<std::mutex> lock(t.lock);
  for (;;) {
    t.wake.wait(lock, [&] { return t.job || t.quit; });
    if (!t.job) break;
    SCAN_ARGS* args = std::exchange(t.job, nullptr);
    lock.unlock();
    scan_threads[0] = KeGetCurrentThread();
    run_job(args);
    scan_threads[0] = nullptr;
    KeSetEvent(&args->ready, 0, FALSE);
    lock.lock();
  }
}

// Starts the scan thread when it is not running. scan_in_progress held.
NTSTATUS start_scan_thread() {
  SCAN_THREAD& t = scan_thread();
  std::lock_guard<std::mutex> lock(t.lock);
  if (t.handle) return STATUS_SUCCESS;
  t.quit = false;
  NTSTATUS status = PsCreateSystemThread(&t.handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, scan_main, nullptr);
  if (!NT_SUCCESS(status)) {
    t.handle = nullptr;
    return status;
  }
  KPRIORITY priority = kScanPriority;
  ZwSetInformationThread(t.handle, ThreadPriority, &priority, sizeof priority);
  return STATUS_SUCCESS;
}

// Ends the scan thread (no count runs) and waits until it has.
void end_scan_thread() {
  SCAN_THREAD& t = scan_thread();
  HANDLE handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    handle = std::exchange(t.handle, nullptr);
    t.quit = true;
  }
  t.wake.notify_all();
  if (!handle) return;
  ZwWaitForSingleObject(handle, FALSE, nullptr);
  ZwClose(handle);
}

// Runs the count on the scan thread and waits for it.
void run_on_scan_thread(SCAN_ARGS* args) {
  SCAN_THREAD& t = scan_thread();
  {
    std::lock_guard<std::mutex> lock(t.lock);
    t.job = args;
  }
  t.wake.notify_all();
  KeWaitForSingleObject(&args->ready, Executive, KernelMode, FALSE, nullptr);
}

// Ends the running scan as a stop sees it and wakes a stop waiting for it.
void end_run() {
  {
    std::lock_guard<std::mutex> lock(run_lock);
    if (!running_object) return;
    running_object = nullptr;
    ++scans_ended;
  }
  run_ended.notify_all();
}

// Asks the running scan to end and waits until it has; `lock` holds run_lock.
void cancel_running_scan(std::unique_lock<std::mutex>& lock) {
  cancel = true;
  if (auto hook = scan_cancel_hook.load()) hook();
  uint64_t ended = scans_ended;
  run_ended.wait(lock, [&] { return scans_ended != ended; });
}

}  // namespace

void init_scan() {
  KeInitializeMutex(&scan_in_progress, 0);
  uint64_t secret[2] = {};
  if (!NT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<uint8_t*>(secret), sizeof secret,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // No generator: the time and where this start's data lies, which no
    // user reads, are the secret's best stand-in.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    secret[0] = static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull;
    secret[1] = reinterpret_cast<uintptr_t>(&secret) ^ reinterpret_cast<uintptr_t>(&scan_in_progress);
  }
  key_secret[0] = secret[0];
  key_secret[1] = secret[1];
  for (auto& t : scan_threads) t = nullptr;
  std::lock_guard<std::mutex> lock(run_lock);
  running_object = nullptr;
  scans_refused = false;
  cancel = false;
}

bool scan_cancel_requested() { return cancelled(); }

void stop_scans() {
  {
    std::unique_lock<std::mutex> lock(run_lock);
    scans_refused = true;
    if (running_object) cancel_running_scan(lock);
  }
  // Refused from now on, and none runs: the scan thread has no more to do.
  end_scan_thread();
}

void cancel_scans_on(DEVICE_OBJECT* device) {
  std::unique_lock<std::mutex> lock(run_lock);
  if (running_object && (running_object->device == device || running_object->device == main_device))
    cancel_running_scan(lock);
}

bool on_scan_thread() {
  PETHREAD self = KeGetCurrentThread();
  for (auto& t : scan_threads)
    if (t.load() == self) return self != nullptr;
  return false;
}

int scan_workers_running() { return workers_running.load(); }

uint64_t folder_key_of_name(DEVICE_OBJECT* device, const UNICODE_STRING* name) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  std::u16string_view path = GvView(*name);
  size_t cut = path.rfind(u'\\');
  path = path.substr(0, cut == std::u16string_view::npos ? 0 : cut);
  KEY_HASH k;
  if (ext) k.add(GvView(ext->name));
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  k.add(path);
  return k.value();
}

namespace {

// begin_folder_read, waiting until the deadline at most when one is given.
bool begin_read(uint64_t key, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(hold_lock);
  size_t slot = slot_of(key);
  bool hooked = false;
  auto wait = [&](auto open) {
    if (open()) return true;
    if (auto hook = scan_read_wait_hook.load(); hook && !hooked) {
      hooked = true;
      lock.unlock();
      hook();
      lock.lock();
    }
    if (deadline) return hold_changed.wait_until(lock, *deadline, open);
    hold_changed.wait(lock, open);
    return true;
  };
  // Changes already waiting for the slot's reads to end go first.
  bool first = wait([&] { return changes_waiting[slot] == 0; });
  ++folders_read[slot];
  return first && wait([&] { return changes_held[slot] == 0; });
}

}  // namespace

void begin_folder_read(uint64_t key) { begin_read(key, std::nullopt); }

bool begin_folder_read_until(uint64_t key, std::chrono::steady_clock::time_point deadline) {
  return begin_read(key, deadline);
}

bool try_begin_folder_read(uint64_t key) {
  std::lock_guard<std::mutex> lock(hold_lock);
  size_t slot = slot_of(key);
  if (changes_waiting[slot] != 0 || changes_held[slot] != 0) return false;
  ++folders_read[slot];
  return true;
}

void end_folder_read(uint64_t key) {
  {
    std::lock_guard<std::mutex> lock(hold_lock);
    --folders_read[slot_of(key)];
  }
  hold_changed.notify_all();
}

namespace {

// Gives up the QFCB's change hold; true when it had one. hold_lock held.
bool drop_change_hold(QFCB* qfcb) {
  bool held = false;
  for (uint16_t& slot : qfcb->change_slots) {
    if (slot == 0) continue;
    --changes_held[slot - 1];
    slot = 0;
    held = true;
  }
  return held;
}

}  // namespace

void hold_change_folders(QFCB* qfcb, uint64_t folder, uint64_t target) {
  std::unique_lock<std::mutex> lock(hold_lock);
  if (drop_change_hold(qfcb)) hold_changed.notify_all();
  size_t a = slot_of(folder);
  size_t b = target ? slot_of(target) : a;
  auto open = [&] { return folders_read[a] == 0 && folders_read[b] == 0; };
  const bool waits = !open();
  if (waits) {
    // Waiting: reads of either slot that come after this wait for it.
    ++changes_waiting[a];
    ++changes_waiting[b];
    if (auto hook = change_wait_hook.load()) {
      lock.unlock();
      hook();
      lock.lock();
    }
    hold_changed.wait(lock, open);
    --changes_waiting[a];
    --changes_waiting[b];
  }
  ++changes_held[a];
  qfcb->change_slots[0] = static_cast<uint16_t>(a + 1);
  if (target) {
    ++changes_held[b];
    qfcb->change_slots[1] = static_cast<uint16_t>(b + 1);
  }
  if (!waits) return;
  // Reads that waited for this change may begin (and wait for its hold).
  lock.unlock();
  hold_changed.notify_all();
}

void end_change_hold(QFCB* qfcb) {
  if (qfcb->change_slots[0] == 0 && qfcb->change_slots[1] == 0) return;
  {
    std::lock_guard<std::mutex> lock(hold_lock);
    drop_change_hold(qfcb);
  }
  hold_changed.notify_all();
}

bool begin_folder_move(QFCB* qfcb, const UNICODE_STRING* from, const UNICODE_STRING* to) {
  try {
    FOLDER_MOVE move{0, qfcb->device, upcased(GvView(*from)), upcased(GvView(*to))};
    std::unique_lock<std::mutex> lock(hold_lock);
    auto clear = [&] { return !move_meets_walk(move.device, move.from, move.to); };
    const bool waits = !clear();
    if (waits) {
      // Waiting: a count that starts after this one lets it go first.
      ++moves_waiting;
      if (auto hook = change_wait_hook.load()) {
        lock.unlock();
        hook();
        lock.lock();
      }
      // The rename request waits inside the kernel's rename lock of the
      // volume: a short while only, then the move is refused.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFolderMoveWaitMs);
      const bool cleared = hold_changed.wait_until(lock, deadline, clear);
      --moves_waiting;
      if (!cleared) {
        // A count waiting for the moves that waited before it may start.
        lock.unlock();
        hold_changed.notify_all();
        return false;
      }
    }
    move.id = ++last_move_id;
    moves_under_way.push_back(std::move(move));
    qfcb->folder_move = last_move_id;
    if (waits) {
      // A count that waited for this move to be under way may start (and
      // wait for it to end).
      lock.unlock();
      hold_changed.notify_all();
    }
  } catch (const std::bad_alloc&) {
    // Not held: a count that starts meanwhile may then count the folder in
    // both places or in neither.
  }
  return true;
}

void await_moves_onto(DEVICE_OBJECT* device, const UNICODE_STRING* name) {
  std::u16string path;
  try {
    path = upcased(GvView(*name));
  } catch (const std::bad_alloc&) {
    return;
  }
  auto clear = [&] {
    for (const FOLDER_MOVE& m : moves_under_way)
      if (m.device == device && at_or_below(path, m.to)) return false;
    return true;
  };
  std::unique_lock<std::mutex> lock(hold_lock);
  if (clear()) return;
  if (auto hook = move_onto_wait_hook.load()) {
    lock.unlock();
    hook();
    lock.lock();
  }
  hold_changed.wait(lock, clear);
}

bool object_being_counted(const FILE_QUOTA* first) { return first && counting == first; }

void end_folder_move(QFCB* qfcb) {
  if (qfcb->folder_move == 0) return;
  {
    std::lock_guard<std::mutex> lock(hold_lock);
    for (auto it = moves_under_way.begin(); it != moves_under_way.end(); ++it) {
      if (it->id != qfcb->folder_move) continue;
      moves_under_way.erase(it);
      break;
    }
    qfcb->folder_move = 0;
  }
  hold_changed.notify_all();
}

void note_change_during_count(const QFCB* qfcb, const QUOTA_LIST* item, int64_t applied, int64_t amount) {
  if (!counting || (applied == 0 && amount == 0) || item->node->first != counting) return;
  FILTER_DEVICE_EXTENSION* ext = extension_of(qfcb->device);
  if (!ext) return;
  size_t place = 0;
  const FILE_QUOTA* n = counting;
  for (; n && n != item->node; n = n->next) ++place;
  if (!n) return;
  try {
    std::u16string name(GvView(ext->name));
    name += GvView(qfcb->name);
    int64_t owed = amount < 0 ? amount - applied : 0;
    size_t at = ordinal(place, item->index);
    NOTED_CHANGES& noted = changes_by_file[upcased(name)];
    noted.spelling.assign(GvView(qfcb->name).substr(GvView(qfcb->name).rfind(u'\\') + 1));
    std::vector<COUNTED_CHANGE>& changes = noted.changes;
    for (COUNTED_CHANGE& c : changes) {
      if (c.at != at) continue;
      c.amount = saturating_add(c.amount, applied);
      c.owed = saturating_add(c.owed, owed);
      return;
    }
    changes.push_back(COUNTED_CHANGE{at, applied, owed});
  } catch (const std::bad_alloc&) {
    // Not noted: the count may then hold this change twice.
  }
}

int64_t usage_not_yet_counted(const QUOTA_LIST* item) {
  if (!counting || item->node->first != counting) return 0;
  size_t place = 0;
  const FILE_QUOTA* n = counting;
  for (; n && n != item->node; n = n->next) ++place;
  size_t at = ordinal(place, item->index);
  if (!n || at >= marks.size() || !marks[at].reset) return 0;
  return std::max<int64_t>(0, marks[at].used - marks[at].scanned);
}

void charge_by_scan_rule(FILE_QUOTA* first, const uint8_t* owner_sid, int64_t size) {
  // `place` is the node's place in the object's chain.
  auto add = [size](FILE_QUOTA* node, size_t place, uint32_t index) {
    QUOTA_ENTRY& e = node->entries[index];
    e.used_quota += size;
    if (e.used_quota > e.high_water_mark) e.high_water_mark = e.used_quota;
    size_t at = ordinal(place, index);
    if (at < marks.size()) marks[at].scanned += size;
  };
  bool excluded = false;
  if (owner_sid) {
    bool done = false;
    size_t place = 0;
    for (FILE_QUOTA* n = first; n && !done; n = n->next, ++place) {
      for (uint32_t i = 0; i < n->count; ++i) {
        QUOTA_ENTRY& e = n->entries[i];
        if ((e.flags & QE_DISABLED) || !(e.flags & QE_OWNER) || !sids_equal(e.owner_sid, owner_sid)) continue;
        add(n, place, i);
        excluded = (e.flags & QE_EXCLUDE_DEFAULT) != 0;
        done = true;
        break;
      }
    }
  }
  if (excluded) return;
  size_t place = 0;
  for (FILE_QUOTA* n = first; n; n = n->next, ++place) {
    for (uint32_t i = 0; i < n->count; ++i) {
      QUOTA_ENTRY& e = n->entries[i];
      if (e.flags & (QE_OWNER | QE_DISABLED)) continue;
      add(n, place, i);
      return;
    }
  }
}

namespace {

// How long a measure waits for a count under way: counts of a folder move
// are bounded and end well within it.
constexpr int64_t kMeasureWait100ns = 100 * 10000;  // 100 ms

// Runs one count of the object (a measure when `budget` bounds the names
// it may meet). `wait`: whether it waits for a count under way without
// limit; otherwise it gives up after kMeasureWait100ns
// (STATUS_NOT_SAME_DEVICE, as when it meets more names than its bound).
NTSTATUS run_scan(FILE_QUOTA* first, size_t budget, bool wait) {
  auto* args = static_cast<SCAN_ARGS*>(ExAllocatePoolWithTag(PagedPool, sizeof(SCAN_ARGS), kScanTag));
  if (!args) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(args, 0, sizeof *args);
  args->first = first;
  args->budget = budget;
  KeInitializeEvent(&args->ready, NotificationEvent, FALSE);
  LARGE_INTEGER limit{};
  limit.QuadPart = -kMeasureWait100ns;
  if (KeWaitForSingleObject(&scan_in_progress, Executive, KernelMode, FALSE, wait ? nullptr : &limit) !=
      STATUS_SUCCESS) {
    ExFreePool(args);
    return STATUS_NOT_SAME_DEVICE;
  }
  // A scan of an object whose volume is being detached, or any scan once
  // the filter stops, does not start: its object may be freed as soon as
  // the stop's wait is over.
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(run_lock);
    FILTER_DEVICE_EXTENSION* ext = extension_of(first->device);
    if (scans_refused)
      status = STATUS_SHUTDOWN_IN_PROGRESS;
    else if (ext && (__atomic_load_n(&ext->flags, __ATOMIC_SEQ_CST) & EXT_DETACHING))
      status = STATUS_CANCELLED;
    if (NT_SUCCESS(status)) {
      running_object = first;
      cancel = false;
    }
  }
  if (NT_SUCCESS(status)) status = start_scan_thread();
  if (NT_SUCCESS(status)) begin_walk(first);
  if (!NT_SUCCESS(status)) {
    end_walk();
    end_run();
    KeReleaseMutex(&scan_in_progress, FALSE);
    ExFreePool(args);
    return status;
  }
  run_on_scan_thread(args);
  status = args->result;
  bool cut_short = cancelled();
  if (cut_short) {
    restore_usage(first);
    if (args->over_budget) {
      status = STATUS_NOT_SAME_DEVICE;  // a move's measure past its bound: nothing was charged
    } else {
      status = STATUS_CANCELLED;
      note_lost_save();  // otherwise only a stop cuts a count short: the next start counts again
    }
  }
  acquire_global_mutex();
  if (counting == first) end_counted_changes();
  release_global_mutex();
  end_walk();
  end_run();
  KeReleaseMutex(&scan_in_progress, FALSE);
  ExFreePool(args);
  if (scan_end_hook) scan_end_hook();
  return status;
}

}  // namespace

NTSTATUS scan_filesystem(FILE_QUOTA* first) { return run_scan(first, 0, true); }

NTSTATUS measure_filesystem(FILE_QUOTA* first, size_t most_names) { return run_scan(first, most_names, false); }
