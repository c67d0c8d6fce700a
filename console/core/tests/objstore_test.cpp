// The object store: building a computer's tree from enumeration records,
// adding, replacing, finding and deleting nodes by id, texts from a server
// closed within their fields, and a computer whose load fails part-way
// (every allocation of the load failed in turn) leaving nothing behind and
// every record freed exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "console/ObjStore.h"
#include "gv/GravonelBaseDbRec.h"
#include "hc/list_mgr.h"

// ---- Allocation failure for the test ------------------------------------------
// Every form of new and delete of this program goes through malloc and free,
// so the address sanitizer still sees every block; while armed, the n-th
// non-throwing allocation from then on fails.

namespace {
std::atomic<long> g_failCountdown{-1};
std::atomic<bool> g_failed{false};

void* Allocate(size_t size) { return malloc(size ? size : 1); }

void* AllocateNothrow(size_t size) noexcept {
  long left = g_failCountdown.load();
  if (left >= 0) {
    if (left == 0) {
      g_failCountdown = -1;
      g_failed = true;
      return nullptr;
    }
    g_failCountdown = left - 1;
  }
  return Allocate(size);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateNothrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateNothrow(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

using gv::GravonelBaseDbRec;

GravonelBaseDbRec* Record(const char* mapped, const char* owner) {
  auto* r = new GravonelBaseDbRec();
  strncpy(r->GetMappedName(), mapped, GravonelBaseDbRec::kMappedNameSize - 1);
  r->SetFileOwner(owner);  // null: the general entry
  return r;
}

hc::list_mgr* List(std::vector<GravonelBaseDbRec*> records) {
  auto* list = new hc::list_mgr(1, nullptr);
  for (auto* r : records) list->append(r);
  return list;
}

// Frees the records a list still holds, then the list (as the Configure
// document does after a failed load).
void FreeRecords(hc::list_mgr* list) {
  int count = list->count();
  list->first();
  for (int i = 0; i < count; ++i, list->next()) {
    void* data = nullptr;
    if (list->current(&data) == nullptr) delete static_cast<GravonelBaseDbRec*>(data);
  }
  delete list;
}

struct Child {
  uint32_t id;
  ObjNode* node;
};

std::vector<Child> Children(ObjStore& store, uint32_t id, const char** rc = nullptr) {
  hc::list_mgr* list = nullptr;
  const char* text = store.GetChildren(&list, id);
  if (rc) *rc = text;
  std::vector<Child> out;
  if (!list) return out;
  int count = list->count();
  list->first();
  for (int i = 0; i < count; ++i, list->next()) {
    uint32_t key = 0;
    void* data = nullptr;
    list->currentkey(&key, &data);
    out.push_back({key, static_cast<ObjNode*>(data)});
  }
  delete list;
  return out;
}

// "kind computer object owner" of every node below id, depth first.
void Describe(ObjStore& store, uint32_t id, std::vector<std::string>* out) {
  for (const Child& c : Children(store, id)) {
    std::string line = std::to_string(c.node->GetKind()) + " " + c.node->GetComputer() + " " + c.node->GetObject();
    if (c.node->GetRecord()) line += std::string(" [") + c.node->GetRecord()->GetFileOwner() + "]";
    out->push_back(line);
    EXPECT_EQ(c.node->GetId(), c.id);
    EXPECT_EQ(c.node->GetParentId(), id);
    Describe(store, c.id, out);
  }
}

std::vector<std::string> Describe(ObjStore& store) {
  std::vector<std::string> out;
  Describe(store, ObjStore::kRootId, &out);
  return out;
}

class ObjStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store_.CreateRoot(), nullptr); }
  void TearDown() override { store_.Free(); }

  // Loads a computer as the Configure document does.
  const char* Load(const char* computer, std::vector<GravonelBaseDbRec*> records) {
    hc::list_mgr* list = List(records);
    const char* rc = store_.AddComputer(computer, list);
    if (rc)
      FreeRecords(list);
    else
      delete list;
    return rc;
  }

  ObjStore store_;
};

TEST_F(ObjStoreTest, ANewStoreHoldsTheRootAsNodeOne) {
  ObjNode* root = store_.Find(1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetKind(), eRootNode);
  EXPECT_EQ(root->GetParentId(), 0u);
  EXPECT_EQ(root->GetRecord(), nullptr);
  EXPECT_EQ(store_.NextId(), 2u);
  EXPECT_EQ(store_.Find(0), nullptr);
  EXPECT_EQ(store_.Find(2), nullptr);
}

TEST_F(ObjStoreTest, AComputerLoadsOneObjectNodePerRunOfRecords) {
  ASSERT_EQ(Load("ALPHA", {Record("C:\\users", nullptr), Record("c:\\USERS", "DOM\\ann"), Record("D:\\data", nullptr),
                           Record("C:\\users", "DOM\\bob")}),
            nullptr);
  EXPECT_EQ(Describe(store_), (std::vector<std::string>{
                                  "4 ALPHA ",
                                  "8 ALPHA C:\\users",
                                  "16 ALPHA C:\\users []",
                                  "32 ALPHA c:\\USERS [DOM\\ann]",
                                  "8 ALPHA D:\\data",
                                  "16 ALPHA D:\\data []",
                                  "8 ALPHA C:\\users",
                                  "32 ALPHA C:\\users [DOM\\bob]",
                              }));
  EXPECT_EQ(store_.NextId(), 2u + 8u);
}

TEST_F(ObjStoreTest, AComputerWithoutRecordsHasNoChildren) {
  ASSERT_EQ(Load("EMPTY", {}), nullptr);
  ASSERT_EQ(store_.AddComputer("NOLIST", nullptr), nullptr);
  std::vector<Child> computers = Children(store_, 1);
  ASSERT_EQ(computers.size(), 2u);
  for (const Child& c : computers) {
    const char* rc = nullptr;
    EXPECT_TRUE(Children(store_, c.id, &rc).empty());
    EXPECT_NE(rc, nullptr) << "a node without children answers with the tree's text";
  }
  // Id 0 reads the current node.
  store_.SetCurrent(computers[0].id);
  const char* rc = nullptr;
  EXPECT_TRUE(Children(store_, 0, &rc).empty());
  store_.SetCurrent(1);
  EXPECT_EQ(Children(store_, 0).size(), 2u);
}

TEST_F(ObjStoreTest, ServerTextsAreClosedWithinTheirFields) {
  auto* r = new GravonelBaseDbRec();
  memset(r->GetMappedName(), 'M', GravonelBaseDbRec::kMappedNameSize);
  memset(r->GetObjectName(), 'O', GravonelBaseDbRec::kObjectNameSize);
  memset(r->GetDeviceName(), 'D', GravonelBaseDbRec::kDeviceNameSize);
  ASSERT_EQ(Load("A-COMPUTER-NAME-LONGER-THAN-15", {r}), nullptr);
  std::vector<Child> computers = Children(store_, 1);
  ASSERT_EQ(computers.size(), 1u);
  EXPECT_STREQ(computers[0].node->GetComputer(), "A-COMPUTER-NAME");
  std::vector<Child> objects = Children(store_, computers[0].id);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(std::string(objects[0].node->GetObject()), std::string(GravonelBaseDbRec::kMappedNameSize - 1, 'M'));
  std::vector<Child> entries = Children(store_, objects[0].id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(strlen(entries[0].node->GetRecord()->GetMappedName()), GravonelBaseDbRec::kMappedNameSize - 1);
  EXPECT_EQ(strlen(entries[0].node->GetRecord()->GetObjectName()), GravonelBaseDbRec::kObjectNameSize - 1);

  // A record added later is closed too.
  auto* node = new ObjNode();
  node->SetKind(eOwnerEntryNode);
  auto* later = new GravonelBaseDbRec();
  later->SetFileOwner("DOM\\x");
  memset(later->GetMappedName(), 'L', GravonelBaseDbRec::kMappedNameSize);
  node->SetRecord(later);
  ASSERT_NE(store_.AddNode(objects[0].id, node), 0u);
  EXPECT_EQ(strlen(later->GetMappedName()), GravonelBaseDbRec::kMappedNameSize - 1);
}

TEST_F(ObjStoreTest, AddNodeReplacesTheRecordOfTheSameOwner) {
  ASSERT_EQ(Load("ALPHA", {Record("C:\\q", nullptr), Record("C:\\q", "DOM\\Ann")}), nullptr);
  uint32_t object = Children(store_, Children(store_, 1)[0].id)[0].id;
  std::vector<Child> before = Children(store_, object);
  ASSERT_EQ(before.size(), 2u);

  auto add = [&](const char* owner, uint64_t limit) {
    auto* node = new ObjNode();
    node->SetKind(owner ? eOwnerEntryNode : eDefaultEntryNode);
    node->SetComputer("ALPHA");
    node->SetObject("C:\\q");
    GravonelBaseDbRec* r = Record("C:\\q", owner);
    r->SetPermQuota(limit);
    node->SetRecord(r);
    uint32_t id = store_.AddNode(object, node);
    EXPECT_NE(id, 0u);
    return id;
  };
  EXPECT_EQ(add(nullptr, 111), before[0].id);     // a second general entry
  EXPECT_EQ(add("dom\\ANN", 222), before[1].id);  // the same owner in other case
  EXPECT_EQ(store_.Find(before[0].id)->GetRecord()->GetPermQuota(), 111u);
  EXPECT_EQ(store_.Find(before[1].id)->GetRecord()->GetPermQuota(), 222u);
  uint32_t bob = add("DOM\\bob", 333);
  EXPECT_GT(bob, before[1].id);
  EXPECT_EQ(Children(store_, object).size(), 3u);

  // Under a node that is not a quota object nodes are simply added.
  auto* computer = new ObjNode();
  computer->SetKind(eComputerNode);
  computer->SetComputer("BETA");
  uint32_t beta = store_.AddNode(1, computer);
  EXPECT_EQ(beta, bob + 1);
  EXPECT_EQ(store_.Find(beta), computer);

  // No such parent: refused, and the node stays the caller's.
  ObjNode orphan;
  EXPECT_EQ(store_.AddNode(9999, &orphan), 0u);
  EXPECT_EQ(store_.AddNode(1, nullptr), 0u);
}

TEST_F(ObjStoreTest, DeleteRemovesASubtreeOrOneEntryAndIdsAreNeverReused) {
  ASSERT_EQ(Load("ALPHA", {Record("C:\\a", nullptr), Record("C:\\a", "DOM\\x"), Record("C:\\b", nullptr)}), nullptr);
  ASSERT_EQ(Load("BETA", {Record("E:\\e", nullptr)}), nullptr);
  std::vector<Child> computers = Children(store_, 1);
  ASSERT_EQ(computers.size(), 2u);
  std::vector<Child> objects = Children(store_, computers[0].id);
  std::vector<Child> entries = Children(store_, objects[0].id);
  ASSERT_EQ(entries.size(), 2u);

  // One entry.
  EXPECT_EQ(store_.Delete(entries[1].id), nullptr);
  EXPECT_EQ(store_.Find(entries[1].id), nullptr);
  EXPECT_NE(store_.Find(entries[0].id), nullptr);
  EXPECT_EQ(Children(store_, objects[0].id).size(), 1u);

  // A whole computer: its objects and entries go, with their records.
  uint32_t highest = store_.NextId() - 1;
  EXPECT_EQ(store_.Delete(computers[0].id), nullptr);
  for (uint32_t id = computers[0].id; id < computers[1].id; ++id) EXPECT_EQ(store_.Find(id), nullptr) << id;
  EXPECT_EQ(Describe(store_), (std::vector<std::string>{"4 BETA ", "8 BETA E:\\e", "16 BETA E:\\e []"}));

  EXPECT_STREQ(store_.Delete(computers[0].id), "Error: Unable to find the node data");
  EXPECT_STREQ(store_.Delete(4242), "Error: Unable to find the node data");

  ASSERT_EQ(Load("GAMMA", {}), nullptr);
  EXPECT_GT(Children(store_, 1).back().id, highest);

  // A node of no known kind is left alone.
  auto* odd = new ObjNode();
  odd->SetKind(64);
  uint32_t id = store_.AddNode(1, odd);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(store_.Delete(id), nullptr);
  EXPECT_EQ(store_.Find(id), odd);
}

TEST_F(ObjStoreTest, DeletingTheRootEmptiesTheStore) {
  ASSERT_EQ(Load("ALPHA", {Record("C:\\a", nullptr)}), nullptr);
  EXPECT_EQ(store_.Delete(1), nullptr);
  EXPECT_EQ(store_.Find(1), nullptr);
  EXPECT_EQ(store_.Find(2), nullptr);
}

TEST_F(ObjStoreTest, AFailedLoadLeavesNothingAndFreesEachRecordOnce) {
  ASSERT_EQ(Load("KEEP", {Record("K:\\k", nullptr)}), nullptr);
  const std::vector<std::string> kept = Describe(store_);
  int failures = 0;
  for (long n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    hc::list_mgr* list = List({Record("C:\\a", nullptr), Record("C:\\a", "DOM\\x"), Record("D:\\b", nullptr),
                               Record("C:\\a", "DOM\\y")});
    g_failed = false;
    g_failCountdown = n;
    const char* rc = store_.AddComputer("FAILING", list);
    g_failCountdown = -1;
    if (!g_failed) {
      // Nothing failed this time: every allocation of the load was tried.
      ASSERT_EQ(rc, nullptr);
      delete list;
      EXPECT_EQ(Describe(store_).size(), kept.size() + 8);
      break;
    }
    if (rc == nullptr) {
      // The failure was absorbed on the way (the load still succeeded).
      delete list;
      ASSERT_EQ(store_.Delete(Children(store_, 1).back().id), nullptr);
    } else {
      ++failures;
      EXPECT_EQ(Describe(store_), kept) << rc;
      EXPECT_EQ(list->count(), 4) << "every record stays in the caller's list";
      FreeRecords(list);  // the address sanitizer reports a second free
    }
  }
  EXPECT_GT(failures, 3);
}

TEST(ObjStoreLifeTest, FreeAndDestructionReleaseEverythingOnce) {
  auto* store = new ObjStore();
  ASSERT_EQ(store->CreateRoot(), nullptr);
  ASSERT_EQ(store->CreateRoot(), nullptr);  // a second call changes nothing
  EXPECT_EQ(store->NextId(), 2u);
  hc::list_mgr* list = List({Record("C:\\a", nullptr), Record("C:\\a", "DOM\\x")});
  ASSERT_EQ(store->AddComputer("ALPHA", list), nullptr);
  delete list;
  store->Free();
  EXPECT_EQ(store->Find(1), nullptr);
  store->Free();
  delete store;  // the leak check sees any record not freed

  ObjStore dropped;  // freed by its destructor alone
  ASSERT_EQ(dropped.CreateRoot(), nullptr);
  list = List({Record("C:\\a", nullptr)});
  ASSERT_EQ(dropped.AddComputer("ALPHA", list), nullptr);
  delete list;

  ObjStore never;  // no root: loads are refused, nothing is kept
  list = List({Record("C:\\a", nullptr)});
  EXPECT_NE(never.AddComputer("ALPHA", list), nullptr);
  FreeRecords(list);
  EXPECT_EQ(never.Find(1), nullptr);
}

}  // namespace
