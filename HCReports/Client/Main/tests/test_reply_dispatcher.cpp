// The reply dispatcher: each reply kind into its result container, replies
// of the wrong kind or size refused with a text, texts bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hc/DeviceInfo.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/Transfer.h"
#include "hc/kstructure_mgr.h"
#include "hc/list_mgr.h"

namespace hc {
namespace {

// Gives the four bytes of v in network order, so U32(7) is 00 00 00 07. The explicit length of 4
// keeps the zero bytes, at which a plain C string constructor would stop.
std::string U32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// Sends hand-made replies through SRVCOM::process_reply and reads back what landed in the
// container. A null return means the reply was accepted, and a non-null one is the text of the
// refusal or, for reply 19, the server's own text.
class ReplyDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallReplyDispatcher();
    // The error state is global and outlives a test, so it is cleared here to keep one test's
    // refusals out of the next.
    ErrorState::Reset(GlobalErrorState());
  }
  // Runs one reply through the request protocol's entry point.
  const char* Reply(uint16_t code, const std::string& data, ResultContainer* pc) {
    // Entry 0 is filled below and entry 1 stays zeroed, with length 0 and a null pointer, so
    // nothing but the first entry carries data.
    ReplyEntry e[2] = {};
    // The length field has 16 bits: 65,535 bytes is the longest reply this helper can describe,
    // and 65,536 would wrap to 0.
    e[0].usLength = static_cast<uint16_t>(data.size());
    e[0].usCode = code;
    // The entry borrows the bytes of data. Callers often pass a temporary string, so whatever a
    // container keeps has to be a copy.
    e[0].pcData = data.data();
    return SRVCOM::process_reply(e, pc);
  }
  // Copies the elements in list order, reading each as a NUL-terminated text, so it suits only
  // lists of texts. It steps by count() and moves the list's current position.
  std::vector<std::string> Texts(list_mgr& l) {
    std::vector<std::string> v;
    l.first();
    for (int i = 0; i < l.count(); ++i) {
      void* pv = nullptr;
      l.current(&pv);
      v.emplace_back(static_cast<const char*>(pv));
      l.next();
    }
    return v;
  }
};

std::string TopOfTree(uint32_t id, uint32_t os, uint32_t fs, const std::string& path) {
  KOSK_TOPOFTREE t;
  t.Clear();
  t.id = id;
  t.os_code = os;
  t.fs_code = fs;
  // Copies no NUL and stops at the field's size. A shorter path ends at the zeros left by Clear(),
  // while one of 1,024 characters fills the field and has no end, which the tree test relies on.
  std::memcpy(t.file_spec, path.data(), std::min(path.size(), sizeof t.file_spec));
  // Must come after the fields are set, because they are assigned in host order.
  t.ConvertHostToNetworkByteOrder();
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// Builds one 476-byte file header as it travels. The ids are swapped before they go through the
// setters, while the size is set in host order and then overwritten with its network form at
// offset 24.
std::string Header(uint32_t id, uint32_t parent, uint32_t size, const std::string& name) {
  NT_ServerFileHeader h;
  h.SetRecordId(htonl(id));
  h.SetParentId(htonl(parent));
  h.SetFileSize(size);
  h.SetFileName(name.c_str());
  std::string s(reinterpret_cast<const char*>(&h), 476);
  uint32_t n = htonl(size);
  std::memcpy(&s[24], &n, 4);
  return s;
}

TEST_F(ReplyDispatcherTest, RepliesOfTheWrongKindForTheirContainerAreRefused) {
  list_mgr list(0);
  kstructure_mgr tree(1);
  ResultContainer asList = ResultContainer::ForList(&list);
  ResultContainer asTree = ResultContainer::ForTree(&tree);
  struct Case {
    uint16_t code;
    std::string data;
    ResultContainer* container;
    const char* needs;
  };
  // The payloads have lengths that their reply kinds accept, such as 104 bytes for reply 2 and 196
  // for reply 32, so the container is the one reason left to refuse them. The last two rows pass
  // no container at all.
  const std::vector<Case> cases = {
      {7, Header(2, 1, 10, "a"), &asList, "a file-header tree"},
      {8, TopOfTree(1, 4, 2, "C:\\"), &asList, "a file-header tree"},
      {2, std::string(104, '\0'), &asTree, "a list"},
      {9, "name", &asTree, "a list"},
      {31, std::string(1024, 'n'), &asTree, "a list"},
      {32, std::string(196, '\0'), &asTree, "a list"},
      {21, std::string(sizeof(TransferSendBuffer), '\0'), &asTree, "a list"},
      {28, U32(7), &asTree, "a list"},
      {40, "x", &asTree, "a list"},
      {7, Header(2, 1, 10, "a"), nullptr, "a file-header tree"},
      {9, "name", nullptr, "a list"},
  };
  for (const Case& c : cases) {
    ErrorState::Reset(GlobalErrorState());
    const char* pc = Reply(c.code, c.data, c.container);
    ASSERT_NE(pc, nullptr) << c.code;
    EXPECT_EQ(std::string(pc), "reply " + std::to_string(c.code) +
                                   " cannot be taken: the request's result container is not " +
                                   c.needs);
  }
  // A refusal must come before anything is stored: after all the cases the list is still empty and
  // the tree still has no root.
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(tree._uiRootId, 0u);

  // Something that is no result container at all.
  list_mgr raw(0);
  // The pointer leads to a list_mgr and not to a ResultContainer, so the dispatcher has to notice
  // from what it finds there that the kind is unknown.
  const char* pc = Reply(9, "name", reinterpret_cast<ResultContainer*>(&raw));
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(std::string(pc).find("of no known kind"), std::string::npos);
  EXPECT_EQ(raw.count(), 0);
}

TEST_F(ReplyDispatcherTest, EmptyFirstEntryAndDoneReplyDoNothing) {
  list_mgr list(0);
  ResultContainer c = ResultContainer::ForList(&list);
  // Reply 9 with a text would add a name, but with length 0 it is accepted and adds nothing.
  EXPECT_EQ(Reply(9, "", &c), nullptr);
  EXPECT_EQ(Reply(1000, std::string(1, '\0'), &c), nullptr);
  EXPECT_EQ(Reply(1, "x", &c), nullptr);
  EXPECT_EQ(Reply(50, "x", &c), nullptr);
  EXPECT_EQ(list.count(), 0);
}

TEST_F(ReplyDispatcherTest, SlotTextsAndRecordArraysMustHoldWholeRecords) {
  list_mgr list(0);
  ResultContainer c = ResultContainer::ForList(&list);
  // Three slots of 1,024 bytes: 5 + 1,019 for "alpha", 4 + 1,020 for "beta", and 1,024 letters
  // with no room for a NUL. The last text must come back whole, so its copy needs a 1,025th byte
  // for the terminator.
  std::string three = std::string("alpha") + std::string(1019, '\0') + "beta" +
                      std::string(1020, '\0') + std::string(1024, 'z');  // last slot unterminated
  ASSERT_EQ(Reply(31, three, &c), nullptr);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"alpha", "beta", std::string(1024, 'z')}));

  struct Case {
    uint16_t code;
    size_t length;
    const char* text;
  };
  // None of these lengths is a whole number of records: 3,000 is two slots of 1,024 and 952 bytes
  // over, 1,023 is one short, and 197 and 1,281 are one over 196 and 1,280.
  for (const Case& k : {Case{31, 3000, kIncompatibleDevicesText},
                        Case{34, 1023, kIncompatibleFilesText},
                        Case{32, 197, kIncompatibleDevicesText},
                        Case{49, 1281, kIncompatibleDevicesText}}) {
    list_mgr l(0);
    ResultContainer lc = ResultContainer::ForList(&l);
    const char* pc = Reply(k.code, std::string(k.length, 'x'), &lc);
    ASSERT_NE(pc, nullptr) << k.code;
    EXPECT_STREQ(pc, k.text);
    // Nothing is taken in part: the 3,000 bytes hold two complete slots, yet the list stays empty.
    EXPECT_EQ(l.count(), 0) << k.code;
  }
}

TEST_F(ReplyDispatcherTest, FixedRecordsShorterThanTheirSizeAreRefused) {
  struct Case {
    uint16_t code;
    size_t record;
  };
  for (const Case& k : {Case{2, 104}, Case{3, 32}, Case{15, 104}, Case{16, 4}, Case{17, 131},
                        Case{28, 4}, Case{35, 286}, Case{36, 33}, Case{37, 872}, Case{42, 516},
                        Case{21, sizeof(TransferSendBuffer)}}) {
    // Reply 21's block is shared: only a list that keeps its elements takes it.
    list_mgr l(k.code == 21 ? 1 : 0);
    ResultContainer lc = ResultContainer::ForList(&l);
    ErrorState::Reset(GlobalErrorState());
    // One byte short of the record is the nearest length that must fail. The same list then
    // receives the full record, which shows that a refusal does not block the next reply.
    const char* pc = Reply(k.code, std::string(k.record - 1, '\x01'), &lc);
    ASSERT_NE(pc, nullptr) << k.code;
    EXPECT_EQ(std::string(pc), "reply " + std::to_string(k.code) + " of " +
                                   std::to_string(k.record - 1) + " bytes is shorter than its " +
                                   std::to_string(k.record) + "-byte record");
    EXPECT_EQ(l.count(), 0);
    // The whole record is taken.
    EXPECT_EQ(Reply(k.code, std::string(k.record, '\0'), &lc), nullptr) << k.code;
    EXPECT_EQ(l.count(), 1) << k.code;
  }
  kstructure_mgr tree(1);
  ResultContainer tc = ResultContainer::ForTree(&tree);
  // The top-of-tree record has 1,036 bytes, so this is again one byte short.
  EXPECT_NE(Reply(8, std::string(1035, '\0'), &tc), nullptr);
}

TEST_F(ReplyDispatcherTest, AccountRecordsAreKeyedByHolderAndARemainderIsIgnored) {
  list_mgr list(0);
  ResultContainer c = ResultContainer::ForList(&list);
  // 300 bytes are two account records of 136 and 28 bytes over. Unlike the slot texts, these
  // records may have a remainder, which is dropped, so two elements are expected.
  std::string data(300, '\0');
  uint32_t a = htonl(0x101), b = htonl(0x202);
  // The holder id is at offset 132 of a record, in network order; the second one is therefore at
  // 136 + 132 = 268. The list is searched by the host-order value.
  std::memcpy(&data[132], &a, 4);
  std::memcpy(&data[136 + 132], &b, 4);
  std::memcpy(&data[0], "alice", 5);
  ASSERT_EQ(Reply(11, data, &c), nullptr);
  ASSERT_EQ(list.count(), 2);
  void* pv = nullptr;
  ASSERT_EQ(list.find(0x202, &pv), nullptr);
  // find returns null when the key is there. This search has to be the last one, because the next
  // line reads the record it leaves in pv.
  ASSERT_EQ(list.find(0x101, &pv), nullptr);
  EXPECT_STREQ(static_cast<KCLI_UAF_HDR*>(pv)->user, "alice");
}

TEST_F(ReplyDispatcherTest, DeviceListingIsSortedByDeviceNameAfterReply45) {
  list_mgr list(0);
  ResultContainer c = ResultContainer::ForList(&list);
  std::string data;
  // The names are sent in the wrong order, so "C:" can come first only if reply 45 really sorted
  // the list.
  for (const char* name : {"D:", "C:"}) {
    DeviceInfo d;
    d.Clear();
    std::strcpy(d.DeviceName, name);
    data.append(reinterpret_cast<const char*>(&d), sizeof d);
  }
  ASSERT_EQ(Reply(32, data, &c), nullptr);
  // The reply carries one byte because an empty first entry is ignored, and the sort would then
  // not run.
  ASSERT_EQ(Reply(45, std::string(1, '\0'), &c), nullptr);
  ASSERT_EQ(list.count(), 2);
  void* pv = nullptr;
  list.first();
  list.current(&pv);
  EXPECT_STREQ(static_cast<DeviceInfo*>(pv)->DeviceName, "C:");
}

TEST_F(ReplyDispatcherTest, TextSortsAreRefusedOverRecordsShorterThanTheKey) {
  // Reply 40 sorts on 1,024 bytes: account records (136 bytes, texts that
  // need not end) cannot be read that far.
  list_mgr list(0);
  ResultContainer c = ResultContainer::ForList(&list);
  // The record is 136 letters without a NUL, so comparing 1,024 bytes would read 888 bytes past
  // its end. The sort is refused even though a single record needs no ordering.
  ASSERT_EQ(Reply(11, std::string(136, 'u'), &c), nullptr);
  const char* pc = Reply(40, "x", &c);
  ASSERT_NE(pc, nullptr);
  EXPECT_STREQ(pc, "reply 40 cannot sort records of 136 bytes on a 1024-byte key");
  // Texts copied by the dispatcher always end, so they sort.
  list_mgr texts(0);
  ResultContainer tc = ResultContainer::ForList(&texts);
  std::string slots = std::string("pear") + std::string(1020, '\0') + "apple" + std::string(1019, '\0');
  ASSERT_EQ(Reply(31, slots, &tc), nullptr);
  ASSERT_EQ(Reply(40, "x", &tc), nullptr);
  EXPECT_EQ(Texts(texts), (std::vector<std::string>{"apple", "pear"}));
}

TEST_F(ReplyDispatcherTest, TopOfTreeThenHeadersBuildTheTree) {
  kstructure_mgr tree(1);
  tree._cDeleteData = 1;  // as the object manager sets it
  ResultContainer c = ResultContainer::ForTree(&tree);
  // Reply 8 has to come first: it sets the root and the server class, and the class decides how
  // the headers of a later reply 7 are read.
  ASSERT_EQ(Reply(8, TopOfTree(1, 4, 2, "C:\\data\\"), &c), nullptr);
  EXPECT_EQ(tree._uiRootId, 1u);
  EXPECT_EQ(tree._uiServerClass, 4u);
  EXPECT_EQ(tree._uiFileSystemType, 2u);
  EXPECT_STREQ(tree._pcPath, "C:\\data\\");
  // One reply carries two headers, 2 x 476 = 952 bytes, and both name record 1, the root, as their
  // parent.
  ASSERT_EQ(Reply(7, Header(2, 1, 2048, "a.txt") + Header(3, 1, 1023, "b.txt"), &c), nullptr);
  void* pv = nullptr;
  ASSERT_EQ(tree.find(2, &pv), nullptr);
  auto* h = static_cast<NT_ClientFileHeader*>(pv);
  EXPECT_STREQ(h->GetFileName(), "a.txt");

  // Headers of another server class cannot join the tree: it frees its
  // headers with one destructor.
  ASSERT_EQ(Reply(8, TopOfTree(1, 1, 2, "DISK$USER:"), &c), nullptr);
  const char* pc = Reply(7, std::string(148, '\x01'), &c);
  ASSERT_NE(pc, nullptr);
  EXPECT_STREQ(pc, "reply 7 of server class 1 cannot join a tree of class 4 headers");

  // A path that fills the whole field on the wire is cut at 1,023.
  ASSERT_EQ(Reply(8, TopOfTree(1, 4, 2, std::string(1024, 'p')), &c), nullptr);
  EXPECT_EQ(std::string(tree._pcPath), std::string(1023, 'p'));
}

TEST_F(ReplyDispatcherTest, HeadersOfServersWithoutClientFormBuildNothing) {
  // The class is set directly, in place of a reply 8. For these three classes the headers are
  // accepted and dropped, so the reply succeeds but the search for record 2 fails.
  for (uint32_t cls : {0u, 2u, 3u}) {
    kstructure_mgr tree(1);
    tree._uiServerClass = cls;
    ResultContainer c = ResultContainer::ForTree(&tree);
    EXPECT_EQ(Reply(7, Header(2, 1, 1, "a"), &c), nullptr) << cls;
    void* pv = nullptr;
    EXPECT_NE(tree.find(2, &pv), nullptr) << cls;
  }
  kstructure_mgr tree(1);
  // A class that is not known at all is an error, unlike the three above.
  tree._uiServerClass = 9;
  ResultContainer c = ResultContainer::ForTree(&tree);
  EXPECT_STREQ(Reply(7, Header(2, 1, 1, "a"), &c), kImpossibleOsTypeText);
}

TEST_F(ReplyDispatcherTest, ServerErrorTextIsTheResultAndIsBounded) {
  // The returned text is the server's message itself, and no container is needed for it.
  EXPECT_STREQ(Reply(19, std::string("disk gone") + '\0', nullptr), "disk gone");
  // A text without its NUL ends with the data.
  std::string data = "no end";
  ReplyEntry e[2] = {};
  // The entry is built by hand because Reply() would take the length from the string. With length
  // 3 the result is "no ", while reading on to the NUL would give "no end".
  e[0].usLength = 3;
  e[0].usCode = 19;
  e[0].pcData = data.data();
  EXPECT_STREQ(SRVCOM::process_reply(e, nullptr), "no ");
}

TEST_F(ReplyDispatcherTest, AclEntriesArriveInOrderAndNameTextsAreOwnedByTheList) {
  auto* list = new list_mgr(1);
  ResultContainer c = ResultContainer::ForList(list);
  // The lengths leave out the terminator, so the dispatcher has to end the copies itself for
  // Texts() to read them.
  for (const char* t : {"first", "second", "third"}) ASSERT_EQ(Reply(24, t, &c), nullptr);
  EXPECT_EQ(Texts(*list), (std::vector<std::string>{"first", "second", "third"}));
  // A list made with 1 does not free its elements, so freeing is switched on before the delete or
  // the three texts would leak.
  list->set_delete_element_data(1);
  delete list;
  // Reply 9 makes a list that kept its elements free them (checked by the
  // leak checker when the list goes).
  auto* names = new list_mgr(1);
  ResultContainer nc = ResultContainer::ForList(names);
  ASSERT_EQ(Reply(9, "COMPUTER\\alice", &nc), nullptr);
  EXPECT_EQ(names->deletes_element_data(), 1);
  EXPECT_EQ(Texts(*names), (std::vector<std::string>{"COMPUTER\\alice"}));
  delete names;
}

TEST_F(ReplyDispatcherTest, TwoTransferBlocksShareTheOneBlock) {
  list_mgr list(1);
  ResultContainer c = ResultContainer::ForList(&list);
  // The two blocks differ in length, 5 and 9, and only the second has the end-of-file mark, so the
  // checks below can tell whose data is left.
  for (uint32_t n : {5u, 9u}) {
    TransferSendBuffer b;
    b.uiDataLength = n;
    b.ucEndOfFile = static_cast<uint8_t>(n == 9);
    b.ConvertHostToNetworkByteOrder();
    ASSERT_EQ(Reply(21, std::string(reinterpret_cast<const char*>(&b), sizeof b), &c), nullptr);
  }
  ASSERT_EQ(list.count(), 2);
  void* p1 = nullptr;
  void* p2 = nullptr;
  list.first();
  list.current(&p1);
  list.next();
  list.current(&p2);
  // Both elements are the same pointer, so the second reply has overwritten the first and both
  // read length 9. A caller must use a block before the next one arrives.
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1, ReplyTransferBlock());
  EXPECT_EQ(static_cast<TransferSendBuffer*>(p1)->GetTransferBufferLength(), 9u);
  EXPECT_EQ(static_cast<TransferSendBuffer*>(p1)->ucEndOfFile, 1);

  // A list that frees its elements would free the shared block: refused.
  list_mgr owning(0);
  ResultContainer oc = ResultContainer::ForList(&owning);
  TransferSendBuffer b;
  const char* pc = Reply(21, std::string(reinterpret_cast<const char*>(&b), sizeof b), &oc);
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(std::string(pc).find("would free the shared transfer block"), std::string::npos);
  EXPECT_EQ(owning.count(), 0);
}

TEST_F(ReplyDispatcherTest, EveryCodeAndSizeGivesAResultNeverACrash) {
  // Every reply code with lengths around each record size, into each kind of
  // container: the result is success or a text (the sanitizers see any read
  // past the data, which is an exact-size copy).
  const std::vector<size_t> lengths = {1, 3, 4, 5, 32, 33, 103, 104, 135, 136, 137, 147, 148,
                                       195, 196, 285, 286, 475, 476, 477, 515, 516, 871, 872,
                                       1023, 1024, 1035, 1036, 1279, 1280, 31767, 31768, 65535};
  for (uint16_t code = 0; code <= 60; ++code) {
    for (size_t n : lengths) {
      // Kind 0 is a list, 1 a tree and 2 no container. With 61 codes and 33 lengths this makes
      // 6,039 dispatches, each with fresh containers.
      for (int kind = 0; kind < 3; ++kind) {
        list_mgr list(1);
        kstructure_mgr tree(1);
        tree._cDeleteData = 1;
        // The class is set by hand so that reply 7 has a header layout to read without a reply 8
        // before it.
        tree._uiServerClass = 4;
        ResultContainer c = kind == 0 ? ResultContainer::ForList(&list)
                                      : ResultContainer::ForTree(&tree);
        // A vector is used because a std::string would keep a NUL after the data and hide a read
        // one byte too far. The fill varies with code and length: code 9 with 4 bytes gives 67,
        // the letter C.
        std::vector<char> data(n, static_cast<char>(code * 7 + n));
        ErrorState::Reset(GlobalErrorState());
        const char* pc = DispatchReply(code, data.data(), static_cast<uint16_t>(n),
                                       kind == 2 ? nullptr : &c);
        if (pc != nullptr) EXPECT_NE(pc[0], '\0') << code << " " << n;
        // Reply 9 turns freeing on, and the loop below would then free its elements a second time.
        list.set_delete_element_data(0);  // freed here, the shared block excepted
        list.first();
        while (list.count() > 0) {
          void* pv = nullptr;
          // The pointer is fetched before remove() takes the element off the list, as it could not
          // be reached afterwards.
          list.current(&pv);
          list.remove();
          // The element's type depends on the reply code, so its memory is released raw, without a
          // destructor. The shared transfer block belongs to the dispatcher and must survive for
          // later rounds.
          if (pv != ReplyTransferBlock()) ::operator delete(pv);
        }
      }
    }
  }
}

TEST_F(ReplyDispatcherTest, NumbersComeInHostOrder) {
  list_mgr list(0);
  ResultContainer c = ResultContainer::ForList(&list);
  ASSERT_EQ(Reply(33, U32(4), &c), nullptr);
  void* pv = nullptr;
  list.first();
  list.current(&pv);
  // The bytes sent are 00 00 00 04. Stored without a swap they would read as 67,108,864 on a
  // little-endian machine.
  EXPECT_EQ(*static_cast<uint32_t*>(pv), 4u);
}

}  // namespace
}  // namespace hc
