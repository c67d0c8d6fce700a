/*
 * Keeps a doubly linked list of caller-supplied data pointers with a movable current position, and
 * sorts it by relinking its nodes. Insertion, removal, stepping and look-up work through that
 * shared position, which is null when it lies off the list. Methods that report a result return
 * null on success and a constant text on failure. A sort makes one stable pass per key byte, from
 * the last byte to the first, taking the bytes either straight from the elements or from a key
 * function. The static forms check for a null list and then call the member of the same name.
 */
#include "hc/list_mgr.h"

#include <cstring>
#include <new>

#include "hc/ErrorState.h"

namespace hc {
namespace {

// Since a null return means success, a failing path has to return one of these texts, never null.
constexpr const char kNullList[] = "LIST_MGR: Null List";
constexpr const char kInsertNoMemory[] = "LIST_MGR: Insufficent Memory";
constexpr const char kAppendNoMemory[] = "Insufficent Memory";
constexpr const char kAppendKeyNoMemory[] = "LIST_MGR:Insufficent Memory";
constexpr const char kRemoveNoPosition[] = "Invalid List Position";
constexpr const char kNoPosition[] = "LIST_MGR: Invalid List Position";
constexpr const char kEndOfList[] = "LIST_MGR: End of List";
constexpr const char kStartOfList[] = "LIST_MGR: Start of List";
constexpr const char kEmptyList[] = "LIST_MGR: Empty List";
constexpr const char kKeyNotFound[] = "LIST_MGR: Key not Found";
constexpr const char kNullKeyFunction[] = "LIST_MGR: Null Key Function";

constexpr int32_t kSecondsPerDay = 86400;

// The list's texts are constants: returned as they are, they stay valid for
// good and leave the thread's last error text (SetStaticMessage) alone, so
// walking a list to its end, in a destructor say, never replaces the error
// a caller is passing up.
const char* Fail(const char* pcText) { return pcText; }

// Element fields are read byte-wise: elements are packed records with no
// alignment promise.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

const uint8_t* ReadPointer(const uint8_t* p) {
  const uint8_t* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte i of a u32 counted from the most significant byte, repeating every
// four bytes.
uint8_t U32Byte(uint32_t uiValue, int32_t i) {
  // Shifting the value instead of indexing its memory gives the same order on any byte order: for
  // 0x12345678, i = 0 gives 0x12 and i = 3 gives 0x78. With a key length above 4 the bytes repeat,
  // and the final passes, i = 3 down to 0, settle the order.
  return static_cast<uint8_t>(uiValue >> (8 * (3 - (i % 4))));
}

// The high byte for i = 0, the low byte for any other i.
uint8_t U16Byte(uint16_t usValue, int32_t i) {
  // A length of 3 gives passes for i = 2, 1, 0, that is low, low, high byte; the repeated low pass
  // changes nothing because the passes are stable.
  return static_cast<uint8_t>(i == 0 ? usValue >> 8 : usValue);
}

// Byte i of a text, 0 from its end on. Reads no further than the end.
uint8_t TextByte(const char* pcText, int32_t i) {
  if (pcText == nullptr) return 0;
  // Only the i bytes before the wanted one are searched. For "ab", i = 1 finds no end in "a" and
  // returns 'b', while i = 5 meets the end at index 2 and returns 0. The text therefore needs a
  // terminating 0 unless it is at least as long as the key length.
  if (std::memchr(pcText, 0, static_cast<size_t>(i)) != nullptr) return 0;
  return static_cast<uint8_t>(pcText[i]);
}

// Whole days of a time in seconds, rounded toward zero, as a u32.
uint32_t Days(int32_t iSeconds) { return static_cast<uint32_t>(iSeconds / kSecondsPerDay); }

// Key types 0 and 4 with fewer than 4 bytes read a u16.
int32_t AdjustKeyType(int32_t iKeyType, int32_t iLength) {
  if (iKeyType == kListKeyU32 && iLength < 4) return kListKeyU16;
  if (iKeyType == kListKeyPtrU32 && iLength < 4) return kListKeyPtrU16;
  return iKeyType;
}

// Must agree with the switch in getfunc: a type not listed here has its function result read as a
// text pointer, and TextPasses measures that text.
bool IsNumericFunctionKey(int32_t iKeyType) {
  return iKeyType == kListKeyU32 || iKeyType == kListKeyU16 || iKeyType == kListKeyDays;
}

}  // namespace

// A nonzero iKeepData leaves the elements to the caller; 0 makes the list free them. Key-function
// arguments start out as offsets from the element (absolute_arguments 0), with no slot for the
// element's own address (data_argument_position 0).
list_mgr::list_mgr(int iKeepData, list_element_destructor pfDestructor)
    : data_argument_position(0),
      absolute_arguments(0),
      _pclFirst(nullptr),
      _pclLast(nullptr),
      _pclCurrent(nullptr),
      _pclWork(nullptr),
      _iCount(0),
      _pclKeyTable(nullptr),
      _bDeleteElementData(iKeepData == 0 ? 1 : 0),
      _pfElementDestructor(pfDestructor) {}

list_mgr::~list_mgr() { delete_all(); }

void list_mgr::set_element_destructor(list_element_destructor pfDestructor) {
  _pfElementDestructor = pfDestructor;
}

void list_mgr::set_element_destructor(list_mgr* pclList, list_element_destructor pfDestructor) {
  if (pclList == nullptr) {
    // With no return value to carry a text, the null list is reported through the global error
    // state instead, unlike in the other static forms.
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__,
                         "list_mgr::set_element_destructor", kErrNullObject, kSevSevere, 0, "%s",
                         kNullObjectMessage);
    return;
  }
  pclList->set_element_destructor(pfDestructor);
}

// Frees the element but not its node, and only when the list owns its data. The destructor gets
// the address of the data pointer, not the pointer itself. Without one, the raw memory is released
// and no C++ destructor runs, so elements that hold resources need a destructor function.
void list_mgr::FreeElement(list_node* pclNode) {
  if (!_bDeleteElementData || pclNode->data == nullptr) return;
  if (_pfElementDestructor != nullptr) {
    _pfElementDestructor(&pclNode->data);
  } else {
    ::operator delete(pclNode->data);
  }
}

void list_mgr::delete_all() {
  list_node* pclNode = _pclFirst;
  while (pclNode != nullptr) {
    _pclWork = pclNode;
    // Step on before the node is deleted, as its next pointer is gone afterwards.
    pclNode = pclNode->next;
    FreeElement(_pclWork);
    delete _pclWork;
  }
  _pclWork = nullptr;
  // With the links and the count reset, the list is empty and can be filled again.
  _pclFirst = _pclLast = _pclCurrent = nullptr;
  _iCount = 0;
}

void list_mgr::delete_all(list_mgr* pclList) {
  if (pclList != nullptr) pclList->delete_all();
}

// Puts the element before the current one and makes it current, so repeated inserts come out
// reversed: inserting B and then C at A gives C B A. With no current position the element goes to
// the end, even if the position was lost by stepping back past the start. If the node can't be
// allocated, the list is unchanged and pvData stays with the caller.
const char* list_mgr::insert(void* pvData) {
  list_node* pclNode = new (std::nothrow) list_node{0, nullptr, nullptr, pvData};
  if (pclNode == nullptr) return Fail(kInsertNoMemory);
  ++_iCount;
  if (_pclFirst == nullptr) {
    _pclFirst = _pclLast = pclNode;
  } else if (_pclCurrent == nullptr) {
    pclNode->prev = _pclLast;
    _pclLast->next = pclNode;
    _pclLast = pclNode;
  } else if (_pclCurrent == _pclFirst) {
    pclNode->next = _pclFirst;
    _pclFirst->prev = pclNode;
    _pclFirst = pclNode;
  } else {
    // The current node is not the first here, so it has a predecessor and pclPred is not null.
    list_node* pclPred = _pclCurrent->prev;
    pclNode->prev = pclPred;
    pclNode->next = _pclCurrent;
    pclPred->next = pclNode;
    _pclCurrent->prev = pclNode;
  }
  _pclCurrent = pclNode;
  return nullptr;
}

const char* list_mgr::append(void* pvData) {
  list_node* pclNode = new (std::nothrow) list_node{0, nullptr, nullptr, pvData};
  if (pclNode == nullptr) return Fail(kAppendNoMemory);
  LinkAtEnd(pclNode);
  return nullptr;
}

// Keys are not checked for duplicates; find returns the first match in list order. Nodes made by
// insert and append carry key 0, so a search for 0 matches them too.
const char* list_mgr::append_key(uint32_t uiKey, void* pvData) {
  list_node* pclNode = new (std::nothrow) list_node{uiKey, nullptr, nullptr, pvData};
  if (pclNode == nullptr) return Fail(kAppendKeyNoMemory);
  LinkAtEnd(pclNode);
  return nullptr;
}

// Moves the current position only when the list was empty. In a filled list it stays where it was,
// even when it is null after a walk to the end.
void list_mgr::LinkAtEnd(list_node* pclNode) {
  ++_iCount;
  if (_pclFirst == nullptr) {
    _pclFirst = _pclLast = _pclCurrent = pclNode;
    return;
  }
  pclNode->prev = _pclLast;
  _pclLast->next = pclNode;
  _pclLast = pclNode;
}

// Removes the current node, and its element if the list owns it. The position moves to the
// predecessor, or to the new first node when the first was removed. In A B C, removing B leaves A
// current, so next() reaches C; removing A leaves B current, and next() would skip it. A loop that
// removes while walking must tell the two cases apart.
const char* list_mgr::remove() {
  if (_pclCurrent == nullptr) return Fail(kRemoveNoPosition);
  if (_iCount > 0) --_iCount;
  FreeElement(_pclCurrent);
  _pclWork = _pclCurrent;
  if (_pclWork == _pclFirst && _pclWork == _pclLast) {
    _pclFirst = _pclLast = _pclCurrent = nullptr;
  } else if (_pclWork == _pclFirst) {
    _pclFirst = _pclWork->next;
    _pclFirst->prev = nullptr;
    _pclCurrent = _pclFirst;
  } else {
    // Neither the only node nor the first, so a predecessor exists; only the successor can be
    // missing, and then the predecessor becomes the last node.
    list_node* pclPred = _pclWork->prev;
    _pclCurrent = pclPred;
    pclPred->next = _pclWork->next;
    if (_pclWork->next != nullptr) {
      _pclWork->next->prev = pclPred;
    } else {
      _pclLast = pclPred;
    }
  }
  delete _pclWork;
  _pclWork = nullptr;
  return nullptr;
}

// Hands out the stored pointer while the list keeps it: in a list that owns its data, the pointer
// is dead once the node is removed or the list emptied.
const char* list_mgr::current(void** ppvData) {
  if (_pclCurrent == nullptr) return Fail(kNoPosition);
  if (ppvData != nullptr) *ppvData = _pclCurrent->data;
  return nullptr;
}

const char* list_mgr::currentkey(uint32_t* puiKey, void** ppvData) {
  if (_pclCurrent == nullptr) return Fail(kNoPosition);
  if (puiKey != nullptr) *puiKey = _pclCurrent->key;
  if (ppvData != nullptr) *ppvData = _pclCurrent->data;
  return nullptr;
}

// The old data pointer is overwritten, not freed, even in a list that owns its data; a caller that
// still needs to release it must fetch it first.
const char* list_mgr::set_current(uint32_t uiKey, void* pvData) {
  if (_pclCurrent == nullptr) return Fail(kNoPosition);
  _pclCurrent->key = uiKey;
  _pclCurrent->data = pvData;
  return nullptr;
}

// Stepping past the last node clears the position, and the way back is lost: prev() then reports
// the start of the list, so first(), last() or a successful find() is needed to get a position
// again.
const char* list_mgr::next() {
  if (_pclCurrent == nullptr) return Fail(kEndOfList);
  _pclCurrent = _pclCurrent->next;
  return _pclCurrent == nullptr ? Fail(kEndOfList) : nullptr;
}

const char* list_mgr::prev() {
  if (_pclCurrent == nullptr) return Fail(kStartOfList);
  _pclCurrent = _pclCurrent->prev;
  return _pclCurrent == nullptr ? Fail(kStartOfList) : nullptr;
}

const char* list_mgr::first() {
  _pclCurrent = _pclFirst;
  return _pclCurrent == nullptr ? Fail(kEmptyList) : nullptr;
}

const char* list_mgr::last() {
  _pclCurrent = _pclLast;
  return _pclCurrent == nullptr ? Fail(kEmptyList) : nullptr;
}

// Searches from the first node whatever the position was, and leaves the position on the match. A
// miss clears the position, so an insert right after it adds at the end.
const char* list_mgr::find(uint32_t uiKey, void** ppvData) {
  for (const char* pcStep = first(); pcStep == nullptr; pcStep = next()) {
    if (_pclCurrent->key == uiKey) {
      if (ppvData != nullptr) *ppvData = _pclCurrent->data;
      return nullptr;
    }
  }
  _pclCurrent = nullptr;
  return Fail(kKeyNotFound);
}

// Relinks the other list's nodes behind this one's without allocating, and leaves the other list
// empty but usable. Keys move along with the nodes. From then on this list's own keep-or-delete
// setting and destructor apply to the moved elements, so both lists should agree on how elements
// are released.
const char* list_mgr::move_all(list_mgr* pclOther) {
  if (pclOther == nullptr) return Fail(kNullList);
  if (pclOther == this || pclOther->_pclFirst == nullptr) return nullptr;
  if (_pclFirst == nullptr) {
    _pclFirst = pclOther->_pclFirst;
    _pclLast = pclOther->_pclLast;
    _pclCurrent = pclOther->_pclFirst;
  } else {
    _pclLast->next = pclOther->_pclFirst;
    pclOther->_pclFirst->prev = _pclLast;
    _pclLast = pclOther->_pclLast;
    // A position already set is kept; a lost one goes to the first node moved in.
    if (_pclCurrent == nullptr) _pclCurrent = pclOther->_pclFirst;
  }
  _iCount += pclOther->_iCount;
  pclOther->_pclFirst = pclOther->_pclLast = pclOther->_pclCurrent = nullptr;
  pclOther->_iCount = 0;
  return nullptr;
}

// Sorting.

const char* list_mgr::sort(int32_t iOffset, int32_t iLength, int32_t iKeyType) {
  return sort_order(iOffset, iLength, iKeyType, kListAscending);
}

const char* list_mgr::sort_order(int32_t iOffset, int32_t iLength, int32_t iKeyType,
                                 int32_t iDirection) {
  // A table left by an earlier sort_func would make the passes call its function instead of
  // reading the elements.
  _pclKeyTable = nullptr;
  iKeyType = AdjustKeyType(iKeyType, iLength);
  int32_t iBytes = TextPasses(iOffset, iLength, iKeyType);
  // The indexes count from the element's start, last one included: offset 8 with 3 bytes gives
  // passes for 10, 9 and 8. With 0 bytes the last index lies below the first and the order stays
  // as it is.
  RunSort(iOffset, iOffset, iOffset + iBytes - 1, iKeyType, iDirection);
  return nullptr;
}

// The table is kept by pointer and read throughout the sort. Its function runs once per node in
// every pass, and once more per node to measure text keys, so it must return the same key for an
// element each time, and a returned text must stay readable until its bytes have been read.
const char* list_mgr::sort_func(const list_key_function_table* pclTable, int32_t iLength,
                                int32_t iKeyType, int32_t iDirection) {
  if (pclTable == nullptr || pclTable->pfFunction == nullptr) return Fail(kNullKeyFunction);
  _pclKeyTable = pclTable;
  iKeyType = AdjustKeyType(iKeyType, iLength);
  int32_t iBytes = TextPasses(0, iLength, iKeyType);
  RunSort(0, 0, iBytes - 1, iKeyType, iDirection);
  return nullptr;
}

// How many leading key bytes can differ between nodes. For text keys the
// bytes past the longest text are 0 in every node, so their passes would
// leave the order as it is and are skipped; other keys use every byte.
int32_t list_mgr::TextPasses(int32_t iKeyOffset, int32_t iLength, int32_t iKeyType) {
  if (iLength <= 0) return 0;
  bool bText;
  if (_pclKeyTable != nullptr) {
    bText = !IsNumericFunctionKey(iKeyType);
  } else {
    bText = iKeyType == kListKeyText || iKeyType == kListKeyPtrText;
  }
  if (!bText) return iLength;
  size_t szLongest = 0;
  for (const list_node* pclNode = _pclFirst; pclNode != nullptr; pclNode = pclNode->next) {
    const char* pcText = nullptr;
    if (_pclKeyTable != nullptr) {
      pcText = reinterpret_cast<const char*>(CallKeyFunction(pclNode));
    } else if (pclNode->data != nullptr) {
      const uint8_t* pElement = static_cast<const uint8_t*>(pclNode->data) + iKeyOffset;
      pcText = iKeyType == kListKeyText ? reinterpret_cast<const char*>(pElement)
                                        : reinterpret_cast<const char*>(ReadPointer(pElement));
    }
    if (pcText == nullptr) continue;
    // The search for the end stops at iLength bytes, so a text that fills its field without a
    // terminating 0 counts as iLength.
    size_t szLength = strnlen(pcText, static_cast<size_t>(iLength));
    if (szLength > szLongest) szLongest = szLength;
  }
  return static_cast<int32_t>(szLongest);
}

// Going from the last byte to the first works only because each pass keeps the order of equal
// bytes. For "ba", "ab", "aa", the pass on byte 1 gives "ba", "aa", "ab", and the pass on byte 0
// then gives "aa", "ab", "ba". A direction other than kListDescending sorts ascending.
void list_mgr::RunSort(int32_t iKeyOffset, int32_t iFirstIndex, int32_t iLastIndex,
                       int32_t iKeyType, int32_t iDirection) {
  if (_pclFirst == nullptr) return;
  for (int32_t iIndex = iLastIndex; iIndex >= iFirstIndex; --iIndex) {
    if (iDirection == kListDescending) {
      binsort_desc(iKeyOffset, iIndex, iKeyType);
    } else {
      binsort(iKeyOffset, iIndex, iKeyType);
    }
  }
}

uint8_t list_mgr::getkey(const list_node* pclNode, int32_t iKeyOffset, int32_t iByteIndex,
                         int32_t iKeyType) {
  const uint8_t* pElement = static_cast<const uint8_t*>(pclNode->data);
  if (pElement == nullptr) return 0;  // a node without an element sorts as all zero
  // Numeric and text keys count their bytes from the key's start, whereas iByteIndex counts from
  // the element's start.
  const int32_t i = iByteIndex - iKeyOffset;
  const uint8_t* pKey = pElement + iKeyOffset;
  switch (iKeyType) {
    case kListKeyU32:
      return U32Byte(ReadU32(pKey), i);
    case kListKeyU16:
      return U16Byte(ReadU16(pKey), i);
    case kListKeyText:
      return TextByte(reinterpret_cast<const char*>(pKey), i);
    case kListKeyDays:
      // Times within the same day count compare equal and keep their order. The count is taken as
      // unsigned, so -86400 seconds becomes day -1, or 0xFFFFFFFF, and sorts after all times from
      // 0 up.
      return U32Byte(Days(ReadI32(pKey)), i);
    case kListKeyPtrU32:
    case kListKeyPtrU16:
    case kListKeyPtrText:
    case kListKeyPtrDays:
    case kListKeyPtrBytes: {
      const uint8_t* pTarget = ReadPointer(pKey);
      // A null pointer in the element gives 0 for every byte, so such nodes sort with the smallest
      // keys.
      if (pTarget == nullptr) return 0;
      if (iKeyType == kListKeyPtrU32) return U32Byte(ReadU32(pTarget), i);
      if (iKeyType == kListKeyPtrU16) return U16Byte(ReadU16(pTarget), i);
      if (iKeyType == kListKeyPtrText) return TextByte(reinterpret_cast<const char*>(pTarget), i);
      if (iKeyType == kListKeyPtrDays) return U32Byte(Days(ReadI32(pTarget)), i);
      // Raw bytes have no end mark, so the target must hold at least the full key length.
      return pTarget[i];
    }
    default:
      // Indexed from the element's start, as iByteIndex already includes the key offset.
      return pElement[iByteIndex];
  }
}

uintptr_t list_mgr::CallKeyFunction(const list_node* pclNode) {
  // Argument words, the element's address at the data-argument position,
  // and room for the closing 0 entry.
  uintptr_t auArguments[kListMaxKeyArguments + 2];
  const uintptr_t uElement = reinterpret_cast<uintptr_t>(pclNode->data);
  int iCount = 0;
  const uintptr_t* puWords = _pclKeyTable->puWords;
  // A 0 word ends the list even when the words are offsets, so the element's own address, offset
  // 0, can only be passed through data_argument_position.
  while (puWords != nullptr && iCount < kListMaxKeyArguments && puWords[iCount] != 0) {
    auArguments[iCount] = absolute_arguments ? puWords[iCount] : puWords[iCount] + uElement;
    ++iCount;
  }
  auArguments[iCount] = 0;
  int32_t iPosition = data_argument_position;
  // The position counts from 1. With words a, b and position 4 the function sees a, b, 0, element,
  // 0: the gap is filled with 0 and a closing 0 follows. A position within the words replaces that
  // word, so position 1 overwrites a.
  if (iPosition > 0 && iPosition <= kListMaxKeyArguments) {
    for (int k = iCount + 1; k <= iPosition; ++k) auArguments[k] = 0;
    auArguments[iPosition - 1] = uElement;
  }
  return _pclKeyTable->pfFunction(this, auArguments);
}

uint8_t list_mgr::getfunc(const list_node* pclNode, int32_t iKeyOffset, int32_t iByteIndex,
                          int32_t iKeyType) {
  const int32_t i = iByteIndex - iKeyOffset;
  const uintptr_t uResult = CallKeyFunction(pclNode);
  switch (iKeyType) {
    case kListKeyU32:
      return U32Byte(static_cast<uint32_t>(uResult), i);
    case kListKeyU16:
      return U16Byte(static_cast<uint16_t>(uResult), i);
    case kListKeyDays:
      return U32Byte(Days(static_cast<int32_t>(static_cast<uint32_t>(uResult))), i);
    default:
      return TextByte(reinterpret_cast<const char*>(uResult), i);
  }
}

// Adds at the bucket's tail, which is what keeps nodes with equal bytes in order and the passes
// stable. It overwrites the node's links, so the caller must have saved next beforehand.
void list_mgr::add(bucket* pclBucket, list_node* pclNode) {
  pclNode->next = nullptr;
  pclNode->prev = pclBucket->tail;
  if (pclBucket->tail != nullptr) {
    pclBucket->tail->next = pclNode;
  } else {
    pclBucket->head = pclNode;
  }
  pclBucket->tail = pclNode;
}

void list_mgr::binsort(int32_t iKeyOffset, int32_t iByteIndex, int32_t iKeyType) {
  BinsortPass(iKeyOffset, iByteIndex, iKeyType, false);
}

void list_mgr::binsort_desc(int32_t iKeyOffset, int32_t iByteIndex, int32_t iKeyType) {
  BinsortPass(iKeyOffset, iByteIndex, iKeyType, true);
}

// One pass: deals the nodes into 256 buckets by one key byte, then chains the buckets together.
// Nodes are relinked, not copied, so the count stays right and the current position stays on its
// node, wherever that node ends up.
void list_mgr::BinsortPass(int32_t iKeyOffset, int32_t iByteIndex, int32_t iKeyType,
                           bool bDescending) {
  bucket aclBuckets[256] = {};
  list_node* pclNode = _pclFirst;
  while (pclNode != nullptr) {
    list_node* pclNext = pclNode->next;
    uint8_t uByte = _pclKeyTable != nullptr ? getfunc(pclNode, iKeyOffset, iByteIndex, iKeyType)
                                            : getkey(pclNode, iKeyOffset, iByteIndex, iKeyType);
    // Descending order mirrors the bucket number, so byte 65 goes to bucket 190, instead of
    // reversing the list. Nodes with equal keys thus keep their order in both directions.
    add(&aclBuckets[bDescending ? 255 - uByte : uByte], pclNode);
    pclNode = pclNext;
  }
  list_node* pclTail = nullptr;
  _pclFirst = nullptr;
  for (bucket& clBucket : aclBuckets) {
    if (clBucket.head == nullptr) continue;
    if (pclTail == nullptr) {
      _pclFirst = clBucket.head;
    } else {
      pclTail->next = clBucket.head;
    }
    // Each bucket's head is tied back to the previous bucket's tail, and the very first head gets
    // null. The last tail already has a null next from add, so the chain is closed at both ends.
    clBucket.head->prev = pclTail;
    pclTail = clBucket.tail;
  }
  _pclLast = pclTail;
}

// Forms that accept a null list.

const char* list_mgr::insert(list_mgr* pclList, void* pvData) {
  // On a null list nothing takes over pvData, so the caller still has to release it. The same
  // holds for the append forms below.
  return pclList ? pclList->insert(pvData) : Fail(kNullList);
}

const char* list_mgr::append(list_mgr* pclList, void* pvData) {
  return pclList ? pclList->append(pvData) : Fail(kNullList);
}

const char* list_mgr::append_key(list_mgr* pclList, uint32_t uiKey, void* pvData) {
  return pclList ? pclList->append_key(uiKey, pvData) : Fail(kNullList);
}

const char* list_mgr::remove(list_mgr* pclList) {
  return pclList ? pclList->remove() : Fail(kNullList);
}

const char* list_mgr::current(list_mgr* pclList, void** ppvData) {
  return pclList ? pclList->current(ppvData) : Fail(kNullList);
}

const char* list_mgr::currentkey(list_mgr* pclList, uint32_t* puiKey, void** ppvData) {
  return pclList ? pclList->currentkey(puiKey, ppvData) : Fail(kNullList);
}

const char* list_mgr::next(list_mgr* pclList) {
  return pclList ? pclList->next() : Fail(kNullList);
}

const char* list_mgr::prev(list_mgr* pclList) {
  return pclList ? pclList->prev() : Fail(kNullList);
}

const char* list_mgr::first(list_mgr* pclList) {
  return pclList ? pclList->first() : Fail(kNullList);
}

const char* list_mgr::last(list_mgr* pclList) {
  return pclList ? pclList->last() : Fail(kNullList);
}

const char* list_mgr::find(list_mgr* pclList, uint32_t uiKey, void** ppvData) {
  return pclList ? pclList->find(uiKey, ppvData) : Fail(kNullList);
}

// A null list counts as 0, so the result does not tell it from an empty one.
int32_t list_mgr::count(const list_mgr* pclList) { return pclList ? pclList->count() : 0; }

const char* list_mgr::sort(list_mgr* pclList, int32_t iOffset, int32_t iLength,
                           int32_t iKeyType) {
  return pclList ? pclList->sort(iOffset, iLength, iKeyType) : Fail(kNullList);
}

const char* list_mgr::sort_order(list_mgr* pclList, int32_t iOffset, int32_t iLength,
                                 int32_t iKeyType, int32_t iDirection) {
  return pclList ? pclList->sort_order(iOffset, iLength, iKeyType, iDirection) : Fail(kNullList);
}

const char* list_mgr::sort_func(list_mgr* pclList, const list_key_function_table* pclTable,
                                int32_t iLength, int32_t iKeyType, int32_t iDirection) {
  return pclList ? pclList->sort_func(pclTable, iLength, iKeyType, iDirection) : Fail(kNullList);
}

const char* list_mgr::move_all(list_mgr* pclList, list_mgr* pclOther) {
  // A null pclOther gives the same text from the member, so the text does not show which of the
  // two lists was null.
  return pclList ? pclList->move_all(pclOther) : Fail(kNullList);
}

}  // namespace hc
