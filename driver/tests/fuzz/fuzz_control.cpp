// The control device's 772-byte request record, sent through the filter's
// own dispatch (the request path and the fast path) to a fresh in-process
// filter with a control device, an NTFS and a FAT volume. Input: a run of
// requests, each
//   u8  code (0-5 the six request codes, 6 the use-worker code, 7: a u32 follows)
//   u8  bits 0-1 device (control, NTFS, FAT), bit 2 fast path, bit 3 caller
//       without the privilege, bit 4 a pool allocation fails
//   u8  handle path (an index into kPaths)
//   u8  input length: 0-3 the record size, a short record, none, a long one
//   u8  output length, likewise
//   772 bytes of the record (zero bytes where the input ends)
// Replies stay within the output buffer, nothing is left in the pool after
// the table is freed, and every input runs the same way each time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gvtest/FuzzInput.h"
#include "nt/Io.h"
#include "nt/Pool.h"
#include "nt/Token.h"
#include "nt/UnicodeString.h"

#include "gvfilter/QuotaBuffer.h"

#include "../../src/Control.h"
#include "FuzzFilter.h"

namespace {

using gvfuzz::Filter;

const char16_t* const kPaths[] = {u"", u"\\", u"\\dir", u"\\DIR", u"\\dir\\sub", u"\\other\\deep\\path"};
constexpr ULONG kCodes[] = {IOCTL_QUOTA_ADD,    IOCTL_QUOTA_GET,    IOCTL_QUOTA_MODIFY,
                            IOCTL_QUOTA_DELETE, IOCTL_QUOTA_RESCAN, IOCTL_QUOTA_USE_WORKER};
constexpr size_t kMaxRequests = 24;

NTSTATUS NoMessage(uint16_t, QFCB*, FILE_QUOTA*, uint32_t, uint8_t) { return STATUS_SUCCESS; }
NTSTATUS NoSave(FILE_QUOTA*) { return STATUS_SUCCESS; }
const TABLE_CALLOUTS kQuietCallouts = {NoMessage, NoSave};

ULONG LengthOf(uint8_t mode) {
  switch (mode & 3) {
    case 0: return sizeof(QUOTA_BUFFER);
    case 1: return sizeof(QUOTA_BUFFER) - 1 - (mode >> 2) % 64;
    case 2: return 0;
    default: return sizeof(QUOTA_BUFFER) + 1 + (mode >> 2) % 64;
  }
}

PACCESS_TOKEN Caller(bool privileged) {
  std::vector<LUID_AND_ATTRIBUTES> privileges;
  if (privileged) privileges.push_back({SE_INCREASE_QUOTA_PRIVILEGE, SE_PRIVILEGE_ENABLED});
  return GvTokenFromCredentials(4242, 4242, {}, privileges);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PACCESS_TOKEN privileged = Caller(true), plain = Caller(false);
  gvtest::FuzzInput in(data, size);
  LONG baseline = GvPoolOutstanding();
  {
    Filter filter(&kQuietCallouts);
    for (size_t n = 0; n < kMaxRequests && !in.empty(); ++n) {
      uint8_t code_byte = in.U8();
      ULONG code = code_byte % 8 < 6 ? kCodes[code_byte % 8] : code_byte % 8 == 6 ? IOCTL_QUOTA_USE_WORKER : in.U32();
      uint8_t how = in.U8();
      std::u16string path = kPaths[in.U8() % std::size(kPaths)];
      ULONG in_len = LengthOf(in.U8());
      ULONG out_len = LengthOf(in.U8());
      std::string_view record = in.Bytes(sizeof(QUOTA_BUFFER));
      std::vector<uint8_t> input(in_len, 0), output(out_len, 0xCC);
      if (!input.empty() && !record.empty()) std::memcpy(input.data(), record.data(), std::min<size_t>(record.size(), in_len));

      GvImpersonate((how & 8) ? plain : privileged);
      if (how & 16) GvPoolFailNth(1 + (how >> 5));
      DEVICE_OBJECT* device = filter.device((how & 3) % 3);
      UNICODE_STRING name = gvfuzz::View(path);
      FILE_OBJECT file{};
      file.Type = IO_TYPE_FILE;
      file.FileName = name;
      file.DeviceObject = device;
      IO_STATUS_BLOCK iosb{};
      if (how & 4) {
        fast_dev_control(&file, TRUE, input.empty() ? nullptr : input.data(), in_len,
                         output.empty() ? nullptr : output.data(), out_len, code, &iosb, device);
      } else {
        GvIoDeviceControl(device, &file, code, input.empty() ? nullptr : input.data(), in_len,
                          output.empty() ? nullptr : output.data(), out_len, &iosb);
      }
      GvPoolFailReset();
      GvRevertToSelf();
      if (iosb.Information > out_len) gvtest::FuzzFail("a reply longer than the output buffer");
    }
  }
  if (GvPoolOutstanding() != baseline) gvtest::FuzzFail("pool blocks left behind");
  return 0;
}
