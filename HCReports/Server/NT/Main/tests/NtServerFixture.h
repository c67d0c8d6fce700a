// A temporary machine (made with gvmachine init) whose volume C: is a plain
// folder, and requests sent through the engine's own request path
// (SRVCOM::Get, the connection cache, the in-process route) to the
// in-process NT server. The replies are kept raw, in arrival order.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_FileHeader.h"
#include "hc/NT_Server.h"
#include "hc/ServerHeaderRecords.h"
#include "hc/ServerRecords.h"
#include "machine/Command.h"
#include "nt/Machine.h"

namespace ntsrv {

// A uid and gid no account has.
constexpr uid_t kNoAccountUid = 54321;
constexpr gid_t kNoAccountGid = 54322;

struct Reply {
  uint16_t code;
  std::string data;
};

// The result container the tests hand to the request path.
struct Replies {
  std::vector<Reply> list;
  uint16_t refuse_code = 0;  // a reply the client refuses, as a real client refuses a record it cannot take

  std::vector<const Reply*> Of(uint16_t code) const {
    std::vector<const Reply*> out;
    for (const Reply& r : list)
      if (r.code == code) out.push_back(&r);
    return out;
  }
  // The texts of the replies of a code (each up to its NUL).
  std::vector<std::string> Texts(uint16_t code) const {
    std::vector<std::string> out;
    for (const Reply* r : Of(code)) out.emplace_back(r->data.c_str());
    return out;
  }
  uint16_t LastCode() const { return list.empty() ? 0 : list.back().code; }
};

inline const char* CollectReply(uint16_t code, const char* data, uint16_t length, void* container) {
  auto* replies = static_cast<Replies*>(container);
  if (replies == nullptr) return nullptr;
  replies->list.push_back({code, std::string(data, length)});
  if (code == replies->refuse_code) return hc::SetStaticMessage("the client refuses this reply");
  // As the reply dispatcher does, reply 19 ends the request with its text.
  if (code == 19) return hc::SetStaticMessage(replies->list.back().data.c_str());
  return nullptr;
}

// One file header of a reply 7, in host order.
struct Header {
  uint32_t id, parent, size, written, created, accessed, attributes;
  std::string name;
  std::vector<uint8_t> owner, group;
};

inline std::vector<Header> HeadersOf(const Replies& replies) {
  std::vector<Header> out;
  for (const Reply* r : replies.Of(7)) {
    for (size_t at = 0; at + 476 <= r->data.size(); at += 476) {
      hc::NT_ServerFileHeader h;
      std::memcpy(static_cast<void*>(&h), r->data.data() + at, 476);
      Header x;
      x.id = ntohl(h._uiRecordId);
      x.parent = ntohl(h._uiParentId);
      x.size = ntohl(h._uiFileSize);
      x.written = ntohl(h._uiLastWriteTime);
      x.created = ntohl(h._uiCreationTime);
      x.accessed = ntohl(h._uiLastAccessTime);
      x.attributes = ntohl(h._uiAttributes);
      x.name = h._acFileName;
      x.owner.assign(h._clOwner._aucSid, h._clOwner._aucSid + std::min<uint32_t>(h._clOwner._uiLength, 80));
      x.group.assign(h._clGroup._aucSid, h._clGroup._aucSid + std::min<uint32_t>(h._clGroup._uiLength, 80));
      out.push_back(std::move(x));
    }
  }
  return out;
}

inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[65536];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = pipe ? pclose(pipe) : -1;
  if (status) *status = rc;
  return out;
}

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class NtServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "gvmachine init makes root-owned folders and needs root";
    root_ = dir_.path() / "m";
    std::ostringstream out, err;
    int code = GvMachineMain({"init", "--root", root_.string(), "--volume", "C:", "--volume", "E:,fat"}, out, err);
    ASSERT_EQ(code, 0) << err.str();
    GvSetMachineRoot(root_);
    volume_ = root_ / "volumes" / "C";
    fat_ = root_ / "volumes" / "E";
    std::filesystem::create_directories(volume_);
    std::filesystem::create_directories(fat_);
    unsetenv("HALCREN_TMP");
    hc::ErrorState::Reset(hc::GlobalErrorState());
    hc::SetReplyHandler(&CollectReply);
    hc::NT_Server::Install();
    interface_ = std::make_unique<hc::Server_Communication_interface>();
  }

  void TearDown() override {
    interface_.reset();
    hc::SetReplyHandler(nullptr);
    hc::ErrorState::Reset(hc::GlobalErrorState());
  }

  // Sends one request for the object entry; returns the request's error
  // text ("" for success) and fills *replies.
  std::string Request(uint32_t code, const std::string& entry, Replies* replies, const std::string& data = "") {
    hc::KOBJ_BUFFER object;
    std::memset(static_cast<void*>(&object), 0, sizeof object);
    std::strncpy(object.KOBJ_R_DATA.KOBJ_T_ENTRY, entry.c_str(), sizeof object.KOBJ_R_DATA.KOBJ_T_ENTRY - 1);
    hc::SRVCOM srvcom(interface_.get());
    const char* error = srvcom.Get(&object, code, replies, data.empty() ? nullptr : data.data(),
                                   static_cast<int32_t>(data.size()));
    return error ? error : "";
  }

  static void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  gvtest::TempDir dir_{"ntsrv"};
  std::filesystem::path root_, volume_, fat_;
  std::unique_ptr<hc::Server_Communication_interface> interface_;
};

}  // namespace ntsrv
