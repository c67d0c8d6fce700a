// list_mgr: the one list class of the engine, the services, the client
// library and the console. A doubly linked list of pointers to elements;
// each node carries an unsigned 32-bit key. The list has a current position,
// may own its elements (freeing them through an element destructor), and
// sorts stably by keys taken from inside the elements (a byte-wise radix
// sort, no comparisons, no allocation).
//
// The class lives only in the shared library HCBase, so a list made by one
// deliverable can be filled and emptied by another: nodes and elements come
// from the one process-wide heap.
//
// Operations return a text: null for success, else a constant message of the
// failure, valid for good; the thread's static error text (SetStaticMessage)
// is left alone. The static forms
// that take the list as their first argument accept a null list and return
// "LIST_MGR: Null List" for it; calling a member through a null pointer is
// not allowed in C++.
//
// Not safe across threads: a list has no lock; its users serialise access.
#pragma once

#include <cstdint>

namespace hc {

class list_mgr;

// One node of a list.
struct list_node {
  uint32_t key;     // 0 unless given by append_key
  list_node* next;  // none for the last node
  list_node* prev;  // none for the first node
  void* data;       // the element; owned by the list only when it frees elements
};

// Frees one element. Receives the address of the node's data field (a
// pointer to the element pointer), never the element pointer itself.
typedef void (*list_element_destructor)(void** ppvData);

// Computes a sort key from an argument list of pointer-sized words ended by
// a 0 entry. For key types 0, 1 and 7 the result is a number (its low 32
// bits are the key); for every other type it is the address of a text.
typedef uintptr_t (*list_key_function)(list_mgr* pclList, const uintptr_t* puArguments);

// A key function and its argument words. Each word is an offset into the
// element (or, with absolute_arguments set, a value passed as it stands);
// the words end with a 0 word, at most kListMaxKeyArguments of them.
struct list_key_function_table {
  list_key_function pfFunction;
  const uintptr_t* puWords;
};

inline constexpr int kListMaxKeyArguments = 254;

// Key types of the sorts.
enum : int32_t {
  kListKeyU32 = 0,      // u32 at the key offset, as an unsigned number
  kListKeyU16 = 1,      // u16 at the key offset
  kListKeyBytes = 2,    // raw bytes at the key offset (also every type outside 0-9)
  kListKeyText = 3,     // text at the key offset; shorter texts sort first
  kListKeyPtrU32 = 4,   // u32 at the address stored at the key offset
  kListKeyPtrU16 = 5,   // u16 at the address stored at the key offset
  kListKeyPtrText = 6,  // text at the address stored at the key offset
  kListKeyDays = 7,     // i32 seconds at the key offset, in whole days
  kListKeyPtrDays = 8,  // i32 seconds at the stored address, in whole days
  kListKeyPtrBytes = 9, // raw bytes at the stored address
};

// Sort directions.
enum : int32_t { kListAscending = 0, kListDescending = 1 };

class list_mgr {
 public:
  // An empty list. With iKeepData 0 the list frees each element it removes:
  // through pfDestructor, or, with none, with ::operator delete, which runs
  // no destructor (so without pfDestructor elements must come from new of a
  // type without one). With iKeepData not 0 it never frees an element.
  explicit list_mgr(int iKeepData = 0, list_element_destructor pfDestructor = nullptr);
  // Removes every node (freeing the elements when the list owns them).
  ~list_mgr();

  list_mgr(const list_mgr&) = delete;
  list_mgr& operator=(const list_mgr&) = delete;

  // Replaces the element destructor. A null list records code -101 in the
  // global error state.
  void set_element_destructor(list_element_destructor pfDestructor);
  static void set_element_destructor(list_mgr* pclList, list_element_destructor pfDestructor);

  // Whether the list frees its elements (1) or keeps them (0) from now on.
  void set_delete_element_data(uint8_t ucDelete) { _bDeleteElementData = ucDelete ? 1 : 0; }
  uint8_t deletes_element_data() const { return _bDeleteElementData; }

  // Frees every node, and its element when the list owns elements. The
  // list is empty afterwards.
  void delete_all();
  static void delete_all(list_mgr* pclList);

  // Adds a node with key 0 before the current node (at the end when there
  // is none); the new node becomes current.
  const char* insert(void* pvData);
  static const char* insert(list_mgr* pclList, void* pvData);
  // Adds a node with key 0 at the end; current only when the list was empty.
  const char* append(void* pvData);
  static const char* append(list_mgr* pclList, void* pvData);
  // Adds a node with uiKey at the end; current only when the list was empty.
  const char* append_key(uint32_t uiKey, void* pvData);
  static const char* append_key(list_mgr* pclList, uint32_t uiKey, void* pvData);
  // Removes the current node. Afterwards the predecessor is current, or,
  // when the first node was removed, the new first node.
  const char* remove();
  static const char* remove(list_mgr* pclList);

  // The current node's element (and key). The list keeps the element.
  const char* current(void** ppvData);
  static const char* current(list_mgr* pclList, void** ppvData);
  const char* currentkey(uint32_t* puiKey, void** ppvData);
  static const char* currentkey(list_mgr* pclList, uint32_t* puiKey, void** ppvData);
  // Puts another key and element in the current node; the element it held
  // is not freed (the caller keeps it, or has put it in another node).
  const char* set_current(uint32_t uiKey, void* pvData);

  // Moving the position. At either end the list is left without a
  // current node.
  const char* next();
  static const char* next(list_mgr* pclList);
  const char* prev();
  static const char* prev(list_mgr* pclList);
  const char* first();
  static const char* first(list_mgr* pclList);
  const char* last();
  static const char* last(list_mgr* pclList);

  // Makes the first node with uiKey current and gives its element.
  const char* find(uint32_t uiKey, void** ppvData);
  static const char* find(list_mgr* pclList, uint32_t uiKey, void** ppvData);

  // The number of nodes; 0 for a null list.
  int32_t count() const { return _iCount; }
  static int32_t count(const list_mgr* pclList);

  // Stable ascending sort on a key of iLength bytes at iOffset inside each
  // element. Never fails for a list.
  const char* sort(int32_t iOffset, int32_t iLength, int32_t iKeyType);
  static const char* sort(list_mgr* pclList, int32_t iOffset, int32_t iLength, int32_t iKeyType);
  // As sort, descending when iDirection is 1.
  const char* sort_order(int32_t iOffset, int32_t iLength, int32_t iKeyType, int32_t iDirection);
  static const char* sort_order(list_mgr* pclList, int32_t iOffset, int32_t iLength,
                                int32_t iKeyType, int32_t iDirection);
  // Stable sort on iLength key bytes computed by the table's function. The
  // list keeps the table's address until the next sort; the caller keeps
  // the table alive that long. "LIST_MGR: Null Key Function" for a table
  // without a function.
  const char* sort_func(const list_key_function_table* pclTable, int32_t iLength,
                        int32_t iKeyType, int32_t iDirection);
  static const char* sort_func(list_mgr* pclList, const list_key_function_table* pclTable,
                               int32_t iLength, int32_t iKeyType, int32_t iDirection);

  // Moves every node of pclOther to the end of this list; pclOther is left
  // empty. Elements are not copied.
  const char* move_all(list_mgr* pclOther);
  static const char* move_all(list_mgr* pclList, list_mgr* pclOther);

  // 1-based position in a key function's argument list that receives the
  // element's address; 0 = none.
  int32_t data_argument_position;
  // When not 0, key-function argument words are passed as they stand
  // instead of as offsets into the element.
  uint8_t absolute_arguments;

 private:
  struct bucket {
    list_node* head;
    list_node* tail;
  };

  void FreeElement(list_node* pclNode);
  void LinkAtEnd(list_node* pclNode);
  void RunSort(int32_t iKeyOffset, int32_t iFirstIndex, int32_t iLastIndex, int32_t iKeyType,
               int32_t iDirection);
  int32_t TextPasses(int32_t iKeyOffset, int32_t iLength, int32_t iKeyType);

  // One key byte of a node, from its element or through the key function.
  uint8_t getkey(const list_node* pclNode, int32_t iKeyOffset, int32_t iByteIndex,
                 int32_t iKeyType);
  uint8_t getfunc(const list_node* pclNode, int32_t iKeyOffset, int32_t iByteIndex,
                  int32_t iKeyType);
  uintptr_t CallKeyFunction(const list_node* pclNode);
  static void add(bucket* pclBucket, list_node* pclNode);
  // One pass of the sort on one key byte, ascending or descending.
  void binsort(int32_t iKeyOffset, int32_t iByteIndex, int32_t iKeyType);
  void binsort_desc(int32_t iKeyOffset, int32_t iByteIndex, int32_t iKeyType);
  void BinsortPass(int32_t iKeyOffset, int32_t iByteIndex, int32_t iKeyType, bool bDescending);

  list_node* _pclFirst;
  list_node* _pclLast;
  list_node* _pclCurrent;
  list_node* _pclWork;  // the node being unlinked; no position
  int32_t _iCount;
  const list_key_function_table* _pclKeyTable;
  uint8_t _bDeleteElementData;
  list_element_destructor _pfElementDestructor;
};

}  // namespace hc
