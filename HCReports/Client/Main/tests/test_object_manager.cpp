// The object manager: requests per member through the in-process route,
// the cache of the current object entry shown by request counts, name
// caches, per-node lists and server-side paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedServer.h"
#include "TestEntry.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ReportFormatter.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/kstructure_mgr.h"

namespace hc {
namespace {

using scripted::Reply;
using scripted::ScriptedServer;
using scripted::TopOfTree;

// The tests call object_mgr::get with numeric request codes against a ScriptedServer, which
// answers with raw records and counts what reaches it. An unchanged count after a repeated call
// means that the manager answered from its cache. SetUp installs a default script, which some
// tests replace, and each test has a fresh manager and connection. The path tests need no server
// replies for their paths: they build a kstructure_mgr by hand and ask the manager or a
// report_formatter for the folder of an id in it.
std::string Header(uint32_t id, uint32_t parent, const std::string& name) {
  NT_ServerFileHeader h;
  h.SetRecordId(htonl(id));
  h.SetParentId(htonl(parent));
  h.SetFileName(name.c_str());
  return std::string(reinterpret_cast<const char*>(&h), 476);
}

using Entry = testentry::TestEntry;

// A 3,072-byte name-cache request.
std::string NameRequest(const std::string& id, const std::string& name, const std::string& node) {
  // The request is three 1,024-byte fields: id at 0, name at 1024, node at 2048. Each replace
  // swaps equal lengths, so the buffer keeps its size and the zero fill ends every text shorter
  // than its field.
  std::string b(3072, '\0');
  b.replace(0, id.size(), id);
  b.replace(1024, name.size(), name);
  b.replace(2048, node.size(), node);
  return b;
}

// Entries are read as C strings, so this suits text results, not record lists. A null list and an
// empty one both give an empty vector.
std::vector<std::string> Texts(list_mgr* l) {
  std::vector<std::string> v;
  if (l == nullptr) return v;
  l->first();
  for (int i = 0; i < l->count(); ++i) {
    void* pv = nullptr;
    l->current(&pv);
    v.emplace_back(static_cast<const char*>(pv));
    l->next();
  }
  return v;
}

class ObjectManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallReplyDispatcher();
    ErrorState::Reset(GlobalErrorState());
    ScriptedServer::Install([](uint32_t code, const KOBJ_BUFFER& o, const std::string& data) {
      std::vector<Reply> r;
      // The node named in the request is echoed in replies 9 and 11, so a test can tell which
      // member was asked.
      std::string node = o.KOBJ_R_DATA.KOBJ_T_NODE;
      switch (code) {
        case 5:
          r.push_back({8, TopOfTree(1, "C:\\data\\")});
          r.push_back({7, Header(2, 1, "a") + Header(3, 2, "b.txt")});
          break;
        case 15:
          r.push_back({15, std::string(104, '\0')});
          break;
        case 9:
          // Only the id "S-1-22-1-1000" has a name.
          if (data.compare(0, 13, "S-1-22-1-1000") == 0) r.push_back({9, node + "\\alice"});
          break;
        case 11: {
          // The node goes at the start of the record, where the per-node test reads it back as the
          // user field.
          std::string rec(136, '\0');
          rec.replace(0, node.size(), node);
          r.push_back({11, rec});
          break;
        }
        case 24:
          r.push_back({24, "Everyone:R"});
          break;
        // Other codes, such as transfer step 23, get no reply records.
        default:
          break;
      }
      return r;
    });
  }
  // The engine's own in-process server again for whatever runs next.
  void TearDown() override { NT_Server::Install(); }
  // Counts requests that reached the scripted server, not calls to get.
  int Requests(uint32_t code) { return ScriptedServer::requests[code]; }

  Server_Communication_interface sci;
  object_mgr om;
};

TEST_F(ObjectManagerTest, FileListingsAreFetchedOncePerEntry) {
  Entry e(7, {{"HOST", "C:\\data"}});
  void* pv = nullptr;
  ASSERT_EQ(om.get(&sci, &e.entry, 5, &pv, nullptr, 0), nullptr);
  auto* flat = static_cast<list_mgr*>(pv);
  // The flat list holds the folder "a" and the file "b.txt"; the top of the tree is not an entry
  // in it.
  ASSERT_EQ(flat->count(), 2);
  EXPECT_EQ(Requests(5), 1);

  void* again = nullptr;
  ASSERT_EQ(om.get(&sci, &e.entry, 5, &again, nullptr, 0), nullptr);
  // The very same list comes back, so it belongs to the manager and must not be deleted here.
  EXPECT_EQ(again, pv);
  void* trees = nullptr;
  // Code 4 is answered from the trees that request 5 already built, kept in slot 0. No request 4
  // is sent.
  ASSERT_EQ(om.get(&sci, &e.entry, 4, &trees, nullptr, 0), nullptr);
  EXPECT_EQ(static_cast<list_mgr*>(trees)->count(), 1);
  EXPECT_EQ(trees, om.Slot(0));
  EXPECT_EQ(Requests(5), 1);
  EXPECT_EQ(Requests(4), 0);

  // A transfer step keeps the cache; another entry drops it.
  void* step = nullptr;
  ASSERT_EQ(om.get(&sci, &e.entry, 23, &step, nullptr, 0), nullptr);
  // Unlike the cached listings, the result of a transfer step is the caller's to delete.
  delete static_cast<list_mgr*>(step);
  ASSERT_EQ(om.get(&sci, &e.entry, 5, &again, nullptr, 0), nullptr);
  EXPECT_EQ(Requests(5), 1);
  // The node and folder equal those of the first entry and only the record id differs, so equal
  // paths alone do not share a cache.
  Entry other(8, {{"HOST", "C:\\data"}});
  ASSERT_EQ(om.get(&sci, &other.entry, 5, &again, nullptr, 0), nullptr);
  EXPECT_EQ(Requests(5), 2);
  EXPECT_EQ(om.CurrentRecordId(), 8u);
}

TEST_F(ObjectManagerTest, FolderPathsOfAReportRunLastUntilTheManagerDropsItsTrees) {
  // Each object lists its own top folder, a folder "a" and a file in it.
  ScriptedServer::Install([](uint32_t code, const KOBJ_BUFFER& o, const std::string&) {
    std::vector<Reply> r;
    if (code == 5) {
      // The top folder is taken from the request, so the two entries yield different paths
      // although their ids and names are identical.
      r.push_back({8, TopOfTree(1, std::string(o.KOBJ_R_DATA.KOBJ_T_ENTRY) + "\\")});
      r.push_back({7, Header(2, 1, "a") + Header(3, 2, "b.txt")});
    }
    return r;
  });
  // The path of the listed file "b.txt" of an entry, through the cache.
  auto PathOfFile = [&](report_formatter& f, Entry& e) {
    void* pv = nullptr;
    EXPECT_EQ(om.get(&sci, &e.entry, 5, &pv, nullptr, 0), nullptr);
    std::string s = "<none>";
    auto* l = static_cast<list_mgr*>(pv);
    for (const char* p = l != nullptr ? l->first() : "empty"; p == nullptr; p = l->next()) {
      void* h = nullptr;
      l->current(&h);
      auto* header = static_cast<NT_ClientFileHeader*>(h);
      if (std::strcmp(header->GetFileName(), "b.txt") != 0) continue;
      const folder_path_cache::paths* paths = nullptr;
      EXPECT_EQ(f.file_path(header, &paths), nullptr);
      s = paths->path;
    }
    return s;
  };
  Entry one(7, {{"HOST", "C:\\one"}});
  Entry two(8, {{"HOST", "C:\\two"}});
  report_formatter f;
  // The context stays on the first entry for the whole test, so the second entry's path has to
  // come from the header passed in.
  f.set_context(&sci, &one.entry, &om);
  uint32_t uiGeneration = om.Generation();
  EXPECT_EQ(PathOfFile(f, one), "C:\\one\\a\\");
  EXPECT_EQ(PathOfFile(f, one), "C:\\one\\a\\");
  EXPECT_EQ(om.Generation(), uiGeneration + 1);  // the first entry's fetch
  // Another entry's listing drops the first one's trees, and the formatter
  // its paths (new trees may take the old ones' addresses).
  EXPECT_EQ(PathOfFile(f, two), "C:\\two\\a\\");
  EXPECT_EQ(om.Generation(), uiGeneration + 2);
  // Going back to the first entry lists it again, since the manager keeps just the current entry's
  // trees; the path must still be right after two drops.
  EXPECT_EQ(PathOfFile(f, one), "C:\\one\\a\\");
}

TEST_F(ObjectManagerTest, CachedAndUncachedRequestsByCount) {
  Entry e(7, {{"HOST", "C:\\data"}});
  void* pv = nullptr;
  ASSERT_EQ(om.get(&sci, &e.entry, 15, &pv, nullptr, 0), nullptr);
  ASSERT_EQ(om.get(&sci, &e.entry, 15, &pv, nullptr, 0), nullptr);
  // Two calls with code 15 make one request.
  EXPECT_EQ(Requests(15), 1);
  EXPECT_EQ(static_cast<list_mgr*>(pv)->count(), 1);

  // The length 10 is the nine characters of the path plus its terminator.
  ASSERT_EQ(om.get(&sci, &e.entry, 24, &pv, "C:\\data\\a", 10), nullptr);
  ASSERT_EQ(om.get(&sci, &e.entry, 24, &pv, "C:\\data\\a", 10), nullptr);
  // Code 24 asks about the path passed as data, and repeating it with the same path still goes to
  // the server.
  EXPECT_EQ(Requests(24), 2);
  EXPECT_EQ(Texts(static_cast<list_mgr*>(pv)), std::vector<std::string>{"Everyone:R"});
}

TEST_F(ObjectManagerTest, NamesAreCachedPerIdAndNodeFilter) {
  Entry e(7, {{"HOST", "C:\\data"}});
  std::string req = NameRequest("S-1-22-1-1000", "", kAnyNode);
  void* pv = nullptr;
  ASSERT_EQ(om.get(&sci, &e.entry, 9, &pv, req.data(), 84), nullptr);
  EXPECT_EQ(Texts(static_cast<list_mgr*>(pv)), std::vector<std::string>{"HOST\\alice"});
  // Name results are handed to the caller, who deletes them; the cached name itself survives, as
  // the next lookup shows.
  delete static_cast<list_mgr*>(pv);
  pv = nullptr;
  // The same id with the node named: from the cache.
  std::string byNode = NameRequest("S-1-22-1-1000", "", "HOST");
  ASSERT_EQ(om.get(&sci, &e.entry, 9, &pv, byNode.data(), 84), nullptr);
  EXPECT_EQ(Texts(static_cast<list_mgr*>(pv)), std::vector<std::string>{"HOST\\alice"});
  delete static_cast<list_mgr*>(pv);
  // The first lookup accepted any node and was answered by HOST, so naming HOST now matches the
  // stored name without a second request.
  EXPECT_EQ(Requests(9), 1);

  // An id no server names: an empty result, then answered from the cache.
  std::string unknown = NameRequest("S-1-22-1-4242", "", kAnyNode);
  for (int i = 0; i < 2; ++i) {
    pv = nullptr;
    ASSERT_EQ(om.get(&sci, &e.entry, 9, &pv, unknown.data(), 84), nullptr);
    // The first pass finds no name and returns no entries. The second returns one empty string,
    // the remembered "no name", so a caller must accept both forms.
    EXPECT_EQ(Texts(static_cast<list_mgr*>(pv)), (i == 0 ? std::vector<std::string>{}
                                                          : std::vector<std::string>{""}));
    delete static_cast<list_mgr*>(pv);
  }
  // One request for the known id and one for the unknown id; the repeats added none.
  EXPECT_EQ(Requests(9), 2);
}

TEST_F(ObjectManagerTest, MembersOnOneNodeShareOneResultList) {
  Entry e(7, {{"HOST", "C:\\data"}, {"HOST", "D:\\more"}, {"OTHER", "C:\\x"}});
  void* pv = nullptr;
  ASSERT_EQ(om.get(&sci, &e.entry, 11, &pv, nullptr, 0), nullptr);
  // Each of the three members is asked, yet slot 3 ends up with two lists, one for HOST and one
  // for OTHER.
  EXPECT_EQ(Requests(11), 3);
  ASSERT_NE(om.Slot(3), nullptr);
  EXPECT_EQ(om.Slot(3)->count(), 2);
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(static_cast<list_mgr*>(pv)->count(), 1);

  // Only the node field is filled, which selects that node's list from the ones already fetched.
  std::string other = NameRequest("", "", "OTHER");
  ASSERT_EQ(om.get(&sci, &e.entry, 11, &pv, other.data(), 0), nullptr);
  void* rec = nullptr;
  static_cast<list_mgr*>(pv)->first();
  static_cast<list_mgr*>(pv)->current(&rec);
  EXPECT_STREQ(static_cast<KCLI_UAF_HDR*>(rec)->user, "OTHER");
  std::string none = NameRequest("", "", "NOBODY");
  ASSERT_EQ(om.get(&sci, &e.entry, 11, &pv, none.data(), 0), nullptr);
  // A node without a list is not an error: get returns null and sets the result to null, so
  // callers must check the pointer as well.
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(Requests(11), 3);
}

TEST_F(ObjectManagerTest, AnEmptyListingAndAServerErrorAreReported) {
  ScriptedServer::script = [](uint32_t code, const KOBJ_BUFFER&, const std::string&) {
    std::vector<Reply> r;
    // A tree record without any headers is what makes the listing count as empty.
    if (code == 5) r.push_back({8, TopOfTree(1, "C:\\empty\\")});
    // Reply 19 carries an error text, which get returns as its result.
    if (code == 15) r.push_back({19, std::string("volume gone") + '\0'});
    return r;
  };
  Entry e(7, {{"HOST", "C:\\empty"}});
  void* pv = nullptr;
  EXPECT_STREQ(om.get(&sci, &e.entry, 5, &pv, nullptr, 0), "No files found for this object");
  EXPECT_STREQ(om.get(&sci, &e.entry, 15, &pv, nullptr, 0), "volume gone");
  EXPECT_EQ(om.Slot(9), nullptr);
}

// A tree of NT client headers: root 1 at `top`, with the chain given.
struct Tree {
  // The tree receives the headers' deallocator, since Add gives it headers made with new.
  // Top-level items use parent 1, the root id set here.
  explicit Tree(const std::string& top, uint32_t cls = 4) : tree(0, NT_ClientFileHeader::Deallocate) {
    tree._uiRootId = 1;
    tree._uiServerClass = cls;
    std::strncpy(tree._pcPath, top.c_str(), sizeof tree._pcPath - 1);
  }
  void Add(uint32_t parent, uint32_t id, const std::string& name) {
    auto* h = new NT_ClientFileHeader();
    h->SetFileName(name.c_str());
    // A failed assertion returns from Add alone, not from the calling test.
    ASSERT_EQ(tree.add(parent, id, h), nullptr);
  }
  kstructure_mgr tree;
};

// The same, without waiting for the allocator to hand a dropped tree's
// address to a new one: a tree rebuilt in the same storage holds another
// folder under the same key, and once the manager has dropped its trees
// (another entry's listing) the cached path must not be served for it.
TEST_F(ObjectManagerTest, ACachedFolderPathIsNotServedAfterTheManagerDropsItsTrees) {
  ScriptedServer::Install([](uint32_t code, const KOBJ_BUFFER& o, const std::string&) {
    std::vector<Reply> r;
    if (code == 5) {
      r.push_back({8, TopOfTree(1, std::string(o.KOBJ_R_DATA.KOBJ_T_ENTRY) + "\\")});
      r.push_back({7, Header(2, 1, "a") + Header(3, 2, "b.txt")});
    }
    return r;
  });
  Entry one(7, {{"HOST", "C:\\one"}});
  Entry two(8, {{"HOST", "C:\\two"}});
  report_formatter f;
  f.set_context(&sci, &one.entry, &om);
  void* pv = nullptr;
  // This listing gives the manager trees of its own, so that listing the second entry later has
  // something to drop.
  ASSERT_EQ(om.get(&sci, &one.entry, 5, &pv, nullptr, 0), nullptr);

  // emplace destroys the held tree and builds the next one in the optional's own storage, which is
  // how the address is made to repeat.
  std::optional<Tree> t;
  NT_ClientFileHeader* file = nullptr;
  auto Build = [&](const char* folder) {
    t.emplace("C:\\data\\");
    // Both builds use the same ids, folder 2 and file 3, so that only the folder's name differs
    // between them.
    t->Add(1, 2, folder);
    t->Add(2, 3, "f.txt");
    void* pvHeader = nullptr;
    ASSERT_EQ(t->tree.find(3, &pvHeader), nullptr);
    file = static_cast<NT_ClientFileHeader*>(pvHeader);
    // The tree was given the ids as arguments to add; the header needs its own ids and tree
    // pointer before the formatter can find its folder.
    file->SetRecordId(3);
    file->SetParentId(2);
    file->SetTree(&t->tree);
  };
  auto PathOfFile = [&]() -> std::string {
    const folder_path_cache::paths* paths = nullptr;
    EXPECT_EQ(f.file_path(file, &paths), nullptr);
    return paths != nullptr ? paths->path : "<none>";
  };
  Build("a");
  // This call puts the path of folder 2 into the formatter's cache.
  EXPECT_EQ(PathOfFile(), "C:\\data\\a\\");
  const kstructure_mgr* before = &t->tree;
  Build("z");
  // At another address the old cached path could not match, and the test would pass without
  // proving anything.
  ASSERT_EQ(&t->tree, before) << "the rebuilt tree must take the same address";
  const uint32_t uiGeneration = om.Generation();
  ASSERT_EQ(om.get(&sci, &two.entry, 5, &pv, nullptr, 0), nullptr);
  ASSERT_NE(om.Generation(), uiGeneration);
  EXPECT_EQ(PathOfFile(), "C:\\data\\z\\");
}

TEST_F(ObjectManagerTest, ServerPathsOfNtTrees) {
  Tree t("C:\\data\\");
  t.Add(1, 2, "a");
  t.Add(2, 3, "b");
  t.Add(3, 4, "f.txt");
  t.Add(1, 5, "top.txt");
  char* path = nullptr;
  // For a file, getpath gives the folder that holds it, with a trailing backslash and without the
  // file's own name.
  ASSERT_EQ(om.getpath(4, &t.tree, &path), nullptr);
  EXPECT_STREQ(path, "C:\\data\\a\\b\\");
  ASSERT_EQ(om.getpath(5, &t.tree, &path), nullptr);
  EXPECT_STREQ(path, "C:\\data\\");
  // getdirpath takes the id of a folder and includes that folder: id 3 is "b", so this equals the
  // getpath result for the file inside it.
  ASSERT_EQ(om.getdirpath(3, &t.tree, &path), nullptr);
  EXPECT_STREQ(path, "C:\\data\\a\\b\\");
  EXPECT_STREQ(om.getdirpath(99, &t.tree, &path), "OBJMGR: File id not found");
  // The same pointer went through all the calls and is freed once here, so the buffer is the
  // caller's to release.
  delete[] path;
}

// A built path fits its 1,024-byte buffer up to 1,023 characters and its
// terminator; one character more, or many, is refused whole, never cut.
TEST_F(ObjectManagerTest, APathLongerThanItsBufferIsRefusedNotCut) {
  struct Case {
    size_t last;    // length of the innermost folder's name
    size_t length;  // of the folder path "C:\p...\a...\<last>\"
    // With 167 the sum is 3 for "C:\", 601 for the top folder, 251 for the next and 168 for the
    // last, each with its backslash: 1,023. With 168 it is 1,024, one too many, and with 250 it is
    // 1,106.
    bool fits;
  } cases[] = {{167, 1023, true}, {168, 1024, false}, {250, 1106, false}};
  for (const Case& c : cases) {
    Tree t("C:\\" + std::string(600, 'p') + "\\");
    t.Add(1, 2, std::string(250, 'a'));
    t.Add(2, 3, std::string(c.last, 'b'));
    t.Add(3, 4, "f");
    ASSERT_EQ(3u + 600 + 1 + 250 + 1 + c.last + 1, c.length);
    char* path = nullptr;
    const char* pc = om.getpath(4, &t.tree, &path);
    if (c.fits) {
      ASSERT_EQ(pc, nullptr) << c.length << ": " << pc;
      EXPECT_EQ(std::strlen(path), c.length);
    } else {
      ASSERT_NE(pc, nullptr) << c.length;
      // The message must state the full length that was needed, so the path is measured whole even
      // when it does not fit.
      EXPECT_NE(std::string(pc).find("path of " + std::to_string(c.length) +
                                     " characters does not fit its 1,023-character buffer"),
                std::string::npos)
          << pc;
    }
    // The parent folder of id 3 is 855 characters long and must still be returned after a refusal,
    // through the same pointer.
    ASSERT_EQ(om.getpath(3, &t.tree, &path), nullptr);
    EXPECT_EQ(std::strlen(path), 3u + 600 + 1 + 250 + 1);
    delete[] path;
  }
}

TEST_F(ObjectManagerTest, FirstObjectOfAnEntry) {
  KOBJ_BUFFER* p = nullptr;
  const char* pc = object_mgr::GetFirstObjectInList(nullptr, &p);
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(std::string(pc).find("combined object is not allocates"), std::string::npos);
  EXPECT_EQ(ErrorState::GetErrorCode(GlobalErrorState()), -200);
  // The error state is global, so the -200 from the null entry is cleared before the next calls.
  ErrorState::Reset(GlobalErrorState());
  Entry empty(1, {});
  // An entry that exists but has no objects is an error too.
  EXPECT_NE(object_mgr::GetFirstObjectInList(&empty.entry, &p), nullptr);
  Entry e(1, {{"HOST", "C:\\one"}});
  ASSERT_EQ(object_mgr::GetFirstObjectInList(&e.entry, &p), nullptr);
  // The pointer refers to the entry's own first object, not to a copy, so it is not the caller's
  // to free.
  EXPECT_EQ(p, e.objects[0].get());
}

}  // namespace
}  // namespace hc
