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

  // A listing request of entry through the object manager: its error text
  // (null on success); the result list goes to *result.
  const char* ListingRequest(const std::string& entry, uint32_t id, void** result) {
    auto object = std::make_unique<hc::KOBJ_BUFFER>();
    object->Clear();
    std::strncpy(object->KOBJ_R_DATA.KOBJ_T_ENTRY, entry.c_str(), sizeof object->KOBJ_R_DATA.KOBJ_T_ENTRY - 1);
    hc::list_mgr members(1);
    members.append_key(1, object.get());
    hc::object_entry e;
    e.record_id = id;
    e.obj_class = 4;
    e.members = &members;
    return manager_.get(interface_.get(), &e, hc::KCLI_K_READ_ALL_FILES, result, nullptr, 0);
  }

  std::vector<Listed> Listing(const std::string& entry, uint32_t id) {
    void* result = nullptr;
    const char* error = ListingRequest(entry, id, &result);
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

  // The error text of a listing request, or "" when it succeeded.
  std::string ListingError(const std::string& entry, uint32_t id) {
    void* result = nullptr;
    const char* error = ListingRequest(entry, id, &result);
    delete static_cast<hc::list_mgr*>(result);
    return error != nullptr ? error : "";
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

// A path the server refuses gives the client the server's text as the
// server recorded it, one severity prefix and the server's severity, on
// both routes: over TCP the text arrives in reply 19, in process the
// client's handling of reply 19 hands it back through the server's send.
TEST_F(NtBridgeTest, RefusedPathsGiveTheSameTextOnBothRoutes) {
  WriteFile(volume_ / "in" / "plain.txt", "p");
  fs::create_directory_symlink(dir_.path(), volume_ / "hop");
  hc::bridge::LoopbackBridge bridge(
      []() -> hc::InProcessServer* { return new hc::NT_Server(nullptr, hc::kTransportInProcessServer, nullptr); });
  ASSERT_TRUE(bridge.Listening());
  struct Case {
    std::string entry;
    std::string head;  // the text begins with this
    std::string tail;  // and ends with this
  } cases[] = {
      {"C:\\hop\\*.*", "Error: Pathname 'C:\\hop\\*.*' cannot be read on this server, 5.", ""},
      {"C:\\..\\*.*", "Error: Pathname 'C:\\..\\*.*' cannot be read on this server, 123.", ""},
      {"C:\\in\\bad\x01name", "Error: Pathname 'C:\\in\\bad\x01name' cannot be read on this server, 123.", ""},
      {"", "Warning: Pathname was not specified.", ""},
      // The volume's own failure, with its errno part, passed on whole.
      {"Q:\\data\\*.*", "Error: 3:", ": Obtaining Device Information, DeviceName='Q:\\',3."},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string local = ListingError(c.entry, id++);
    const std::string bridged = ListingError(bridge.Entry(c.entry), id++);
    EXPECT_EQ(bridged, local);
    for (const std::string& error : {local, bridged}) {
      if (c.tail.empty()) {
        EXPECT_EQ(error, c.head);
      } else {
        EXPECT_EQ(error.rfind(c.head, 0), 0u) << error;
        EXPECT_TRUE(error.size() > c.tail.size() && error.ends_with(c.tail)) << error;
        EXPECT_EQ(error.find("Error", 1), std::string::npos) << error;
      }
    }
  }
}

}  // namespace
}  // namespace ntsrv
