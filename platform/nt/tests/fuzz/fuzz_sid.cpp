// SIDs from outside: the same bytes read as SID text, as a binary SID and as
// a self-relative security descriptor. A SID that is taken prints as text
// that parses back to the same SID; nothing reads past the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gvtest/FuzzInput.h"
#include "nt/Security.h"
#include "nt/Sid.h"

namespace {

// The SID's text parses back to the same SID.
void CheckTextRoundTrip(const void* sid) {
  std::string text = GvSidToText(sid);
  SID back{};
  std::string error;
  if (GvSidFromText(text, &back, &error) != STATUS_SUCCESS)
    gvtest::FuzzFail("the text \"" + text + "\" of a valid SID does not parse: " + error);
  if (!RtlEqualSid(sid, &back)) gvtest::FuzzFail("the text \"" + text + "\" parses to another SID");
  if (GvSidToText(&back) != text) gvtest::FuzzFail("the text \"" + text + "\" does not come back alike");
}

void CheckText(std::string_view text) {
  SID sid{};
  std::string error;
  SID before = sid;
  if (GvSidFromText(text, &sid, &error) != STATUS_SUCCESS) {
    if (std::memcmp(&sid, &before, sizeof sid) != 0) gvtest::FuzzFail("a refused text changed the SID");
    if (error.empty()) gvtest::FuzzFail("a refused text gave no reason");
    return;
  }
  if (!RtlValidSid(&sid)) gvtest::FuzzFail("a parsed text gave an invalid SID");
  CheckTextRoundTrip(&sid);
}

// The bytes as a SID kept in a record of exactly that size.
void CheckBinary(const std::vector<uint8_t>& bytes) {
  if (!GvValidSidBytes(bytes.data(), bytes.size())) return;
  if (RtlLengthSid(bytes.data()) > bytes.size()) gvtest::FuzzFail("a valid SID is longer than its bytes");
  CheckTextRoundTrip(bytes.data());
  SID copy{};
  if (RtlCopySid(sizeof copy, &copy, bytes.data()) != STATUS_SUCCESS) gvtest::FuzzFail("a valid SID does not copy");
  if (!RtlEqualSid(&copy, bytes.data())) gvtest::FuzzFail("a copied SID differs");
  (void)GvSidToUid(bytes.data());
  (void)GvSidToGid(bytes.data());
}

// The owner or group of a self-relative descriptor lies whole inside it.
void CheckPart(const SID* part, const std::vector<uint8_t>& bytes) {
  if (part == nullptr) return;
  const auto* p = reinterpret_cast<const uint8_t*>(part);
  if (p < bytes.data() || p + 8 > bytes.data() + bytes.size() ||
      p + RtlLengthSid(part) > bytes.data() + bytes.size())
    gvtest::FuzzFail("a descriptor's SID lies outside the descriptor");
  CheckTextRoundTrip(part);
}

void CheckDescriptor(std::vector<uint8_t> bytes) {
  // Only the self-relative form comes from outside (the absolute form holds
  // pointers of this process).
  if (bytes.size() >= 4) bytes[3] |= SE_SELF_RELATIVE >> 8;
  CheckPart(GvSecurityDescriptorOwner(bytes.data(), bytes.size()), bytes);
  CheckPart(GvSecurityDescriptorGroup(bytes.data(), bytes.size()), bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<uint8_t> bytes(data, data + size);
  CheckBinary(bytes);
  CheckDescriptor(bytes);
  return 0;
}
