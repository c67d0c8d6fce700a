// The same listing of a real tree through the test-only loopback TCP bridge
// and through the in-process route: the engine's object manager and reply
// dispatcher get the same headers either way.
#include <tuple>

#include "LoopbackBridge.h"
#include "NtServerFixture.h"
#include "hc/ObjectManager.h"
#include "hc/ReplyDispatcher.h"

namespace ntsrv {
namespace {

namespace fs = std::filesystem;

using Listed = std::tuple<std::string, uint32_t, uint32_t, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          std::string>;

class NtBridgeTest : public NtServerTest {
 protected:
  void SetUp() override {
    NtServerTest::SetUp();
    if (IsSkipped()) return;
    hc::InstallReplyDispatcher();
  }

  std::vector<Listed> Listing(const std::string& entry, uint32_t id) {
    auto object = std::make_unique<hc::KOBJ_BUFFER>();
    object->Clear();
    std::strncpy(object->KOBJ_R_DATA.KOBJ_T_ENTRY, entry.c_str(), sizeof object->KOBJ_R_DATA.KOBJ_T_ENTRY - 1);
    hc::list_mgr members(1);
    members.append_key(1, object.get());
    hc::object_entry e;
    e.record_id = id;
    e.obj_class = 4;
    e.members = &members;
    void* result = nullptr;
    const char* error = manager_.get(interface_.get(), &e, hc::KCLI_K_READ_ALL_FILES, &result, nullptr, 0);
    EXPECT_EQ(error, nullptr) << error;
    std::vector<Listed> out;
    auto* list = static_cast<hc::list_mgr*>(result);
    if (list == nullptr) return out;
    list->first();
    for (int i = 0; i < list->count(); ++i) {
      void* element = nullptr;
      list->current(&element);
      auto* h = static_cast<hc::NT_ClientFileHeader*>(element);
      const hc::NT_SecurityId& owner = h->GetOwner();
      out.emplace_back(h->GetFileName() ? h->GetFileName() : "", h->GetRecordId(), h->GetParentId(),
                       h->GetFileSize64(), h->GetLastWriteTime(), h->GetCreationTime(), h->GetLastAccessTime(),
                       h->GetAttributes(),
                       std::string(reinterpret_cast<const char*>(owner._aucSid), std::min<uint32_t>(owner._uiLength, 80)));
      list->next();
    }
    return out;
  }

  hc::object_mgr manager_;
};

TEST_F(NtBridgeTest, ListingThroughTheBridgeEqualsTheInProcessOne) {
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 40; ++f) {
      WriteFile(volume_ / "data" / ("Dir" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                std::string(static_cast<size_t>(f * 31 + d), 'x'));
    }
  }
  WriteFile(volume_ / "data" / "top.txt", "top");
  hc::bridge::LoopbackBridge bridge(
      []() -> hc::InProcessServer* { return new hc::NT_Server(nullptr, hc::kTransportInProcessServer, nullptr); });
  ASSERT_TRUE(bridge.Listening());

  // A first walk reads every folder once, so folder access times settle.
  Listing("C:\\data\\*.*", 3);
  std::vector<Listed> local = Listing("C:\\data\\*.*", 1);
  std::vector<Listed> bridged = Listing(bridge.Entry("C:\\data\\*.*"), 2);
  ASSERT_EQ(local.size(), 4u * 41u + 1u);
  EXPECT_EQ(bridged, local);
  EXPECT_EQ(bridge.Served(), 1);
}

}  // namespace
}  // namespace ntsrv
