// The test-only loopback TCP bridge: a listing through it equals the
// in-process one, it listens on loopback only, and it refuses the requests
// that run programs or move files.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackBridge.h"
#include "ScriptedServer.h"
#include "TestEntry.h"
#include "gvtest/TempDir.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/Transfer.h"

namespace hc {
namespace {

using scripted::Reply;
using scripted::ScriptedServer;

// Both tests talk to a ScriptedServer, whose canned reply to request 5 is one tree record, two
// batches of file headers and a closing text. Records are built in host order, converted to
// network order and sent as raw bytes. One test lists the same folder directly and through a
// LoopbackBridge and compares the rows; the other sends requests the bridge must refuse and checks
// that the script is not reached. The fixture installs the script before each test and puts the
// engine's server back afterwards.
std::string TopOfTree() {
  KOSK_TOPOFTREE t;
  t.Clear();
  t.id = 1;
  t.os_code = 4;
  t.fs_code = 2;
  std::strcpy(t.file_spec, "C:\\data\\");
  t.ConvertHostToNetworkByteOrder();
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// Record i gets id 2 + i. Record 0 hangs under the root, id 1, and the rest under record 0, id 2.
// Record 3 has a size of 5 * 2^32 + 3000, which does not fit 32 bits, so a lost high half would
// show. The first 476 bytes of each header go on the wire.
std::string Headers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    NT_ServerFileHeader h;
    h.SetRecordId(static_cast<uint32_t>(2 + i));
    h.SetParentId(i == 0 ? 1 : 2);
    h.SetFileSize(static_cast<uint64_t>(i) * 1000 + (i == 3 ? (5ull << 32) : 0));
    h.SetLastWriteTime(1000000 + i);
    h.SetFileName(("file" + std::to_string(i)).c_str());
    h.ConvertHostToNetworkByteOrder();
    s.append(reinterpret_cast<const char*>(&h), 476);
  }
  return s;
}

struct Listed {
  std::string name;
  uint32_t id, parent;
  uint64_t size;
  uint32_t mtime;
  bool operator==(const Listed&) const = default;
};

class LoopbackBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallReplyDispatcher();
    ErrorState::Reset(GlobalErrorState());
    ScriptedServer::Install([](uint32_t code, const KOBJ_BUFFER&, const std::string&) {
      std::vector<Reply> r;
      if (code == 5) {
        r.push_back({8, TopOfTree()});
        r.push_back({7, Headers(68)});  // one full batch
        // These five records repeat ids 2 to 6 of the first batch, and the listing test expects 68
        // rows, not 73.
        r.push_back({7, Headers(5).substr(0, 476 * 5)});
        r.push_back({41, "5 Files Gathered"});
      }
      return r;
    });
  }
  // The engine's own in-process server again for whatever runs next.
  void TearDown() override { NT_Server::Install(); }

  // The rows are copied out because the list stays with the object manager, which drops it when
  // another entry is listed. A null list gives an empty vector.
  std::vector<Listed> Listing(const std::string& entry, uint32_t id) {
    testentry::TestEntry e(id, {{"", entry}});
    void* pv = nullptr;
    std::vector<Listed> v;
    const char* pc = om.get(&sci, &e.entry, 5, &pv, nullptr, 0);
    EXPECT_EQ(pc, nullptr) << (pc ? pc : "");
    auto* l = static_cast<list_mgr*>(pv);
    if (l == nullptr) return v;
    l->first();
    for (int i = 0; i < l->count(); ++i) {
      void* h = nullptr;
      l->current(&h);
      auto* c = static_cast<NT_ClientFileHeader*>(h);
      v.push_back({c->GetFileName(), c->GetRecordId(), c->GetParentId(), c->GetFileSize64(),
                   c->GetLastWriteTime()});
      l->next();
    }
    return v;
  }

  Server_Communication_interface sci;
  object_mgr om;
};

TEST_F(LoopbackBridgeTest, ListingThroughTheBridgeEqualsTheInProcessOne) {
  bridge::LoopbackBridge b([]() -> InProcessServer* { return new ScriptedServer; });
  ASSERT_TRUE(b.Listening());
  EXPECT_EQ(ntohl(b.Address().sin_addr.s_addr), INADDR_LOOPBACK);

  std::vector<Listed> local = Listing("C:\\data", 1);
  // The entry id differs from the local listing's, so the manager's cache cannot answer and the
  // request has to cross the bridge.
  std::vector<Listed> bridged = Listing(b.Entry("C:\\data"), 2);
  ASSERT_EQ(local.size(), 68u);
  EXPECT_EQ(bridged, local);
  bool bBig = false;
  for (const Listed& l : local) bBig = bBig || (l.name == "file3" && l.size == (5ull << 32) + 3000);
  EXPECT_TRUE(bBig);
  EXPECT_EQ(b.Served(), 1);
  // One request came directly and one through the bridge, which proves that neither listing was
  // taken from the cache.
  EXPECT_EQ(ScriptedServer::requests[5], 2);
}

TEST_F(LoopbackBridgeTest, ProgramAndTransferRequestsAreRefused) {
  bridge::LoopbackBridge b([]() -> InProcessServer* { return new ScriptedServer; });
  ASSERT_TRUE(b.Listening());
  testentry::TestEntry te(1, {{"", b.Entry("C:\\data")}});
  object_entry& e = te.entry;
  for (uint32_t code : {25u, 20u, 21u, 22u, 23u}) {
    ErrorState::Reset(GlobalErrorState());
    void* pv = nullptr;
    const char* pc = om.get(&sci, &e, code, &pv, "x", 1);
    ASSERT_NE(pc, nullptr) << code;
    EXPECT_EQ(std::string(pc),
              "request " + std::to_string(code) + " is not served through the loopback bridge");
    // Deleting is harmless when the refused request left the pointer null.
    delete static_cast<list_mgr*>(pv);
  }
  EXPECT_EQ(b.Refused(), 5);
  EXPECT_EQ(b.Served(), 0);
  // The refusal happens in the bridge, before the scripted server sees a request.
  EXPECT_TRUE(ScriptedServer::requests.empty());

  // A whole copy stops at its first request.
  gvtest::TempDir dir("bridge");
  // The source is a real local file, so the copy gets as far as request 20, its first to the
  // server, and returns that refusal as its own result.
  const std::string script = (dir / "x.sh").string();
  std::ofstream(script) << "echo hi\n";
  Transfer t("");
  const char* pc =
      t.TransferToSrv(script.c_str(), "C:\\scripts\\x.sh", kTransferBinary, &e, &om, &sci);
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(std::string(pc), "request 20 is not served through the loopback bridge");
}

}  // namespace
}  // namespace hc
