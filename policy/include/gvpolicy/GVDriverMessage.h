// GVDriverMessage: one event message of the filter as the policy service
// reads it (the 1,527-byte QUOTA_SERVER_MESSAGE, gvfilter/QuotaMessage.h),
// with the accessors that turn its UCS-2 names and SIDs into the UTF-8 texts
// that log lines, macros and quota requests need.
//
// Each text accessor owns one buffer of the object, so texts of different
// accessors stay valid together; a later call of the same accessor
// overwrites its own buffer. Texts are cut at character boundaries to the
// buffer sizes below. Not safe across threads: each thread uses its own
// object (the reader keeps one, every work item holds a copy).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gvfilter/QuotaMessage.h"

namespace gvpolicy {

// Size of one event message on the pipe.
inline constexpr size_t kDriverMessageSize = sizeof(QUOTA_SERVER_MESSAGE);
static_assert(kDriverMessageSize == 1527);

// Buffer sizes of the accessors, terminator included.
inline constexpr size_t kVolumeTextSize = 64;
inline constexpr size_t kPathTextSize = 260;
inline constexpr size_t kAccountTextSize = 80;
inline constexpr size_t kDomainTextSize = 260;
inline constexpr size_t kComputerNameSize = 16;

// The texts that stand for accounts that cannot be named.
inline constexpr char kDefaultOwnerText[] = "<Default>";
inline constexpr char kUnknownAccountText[] = "<Unknown>";

class GVDriverMessage {
 public:
  // An all-zero message; reads this computer's name once.
  GVDriverMessage();

  // Copies the kDriverMessageSize bytes at raw.
  void CopyFrom(const void* raw);
  // The raw message as it was read.
  const QUOTA_SERVER_MESSAGE& Raw() const { return raw_; }

  // Message type (eGVMsgType numbering; any value the pipe carried).
  uint16_t GetType() const { return raw_.type; }
  // Threshold level byte (1 to 5 for a threshold message).
  uint8_t GetLevel() const { return raw_.level; }
  // The entry's usage after the change, in bytes.
  uint64_t GetUsedQuota() const { return static_cast<uint64_t>(raw_.used_quota); }
  // Flags word; bit 0 (QSM_OWNER_ENTRY) marks an owner entry.
  uint32_t GetFlags() const { return raw_.flags; }

  // NT device name of the object's volume.
  const char* GetObjectVolume();
  // Object path (type 5: the new path).
  const char* GetObjectPath();
  // Type 5: the old object path; for other types whatever those bytes hold.
  const char* GetOldObjectPath();
  // Path of the file whose I/O caused the message, without its volume.
  const char* GetOpenedFile();

  // DOS form of the object: the DOS device of the object volume ("X:", or
  // "\\.\" and the device name; nothing when none maps to it) followed by
  // the object path, into buffer (size bytes). Returns buffer.
  char* GetDosObjectName(char* buffer, size_t size = kPathTextSize);
  // The same drive part followed by path. Returns buffer.
  char* GetDosName(const char* path, char* buffer, size_t size = kPathTextSize);

  // Account text of the entry's owner ("DOMAIN\name", or the bare name for
  // an account of this computer or "BUILTIN"); empty for a general entry or
  // when the look-up fails.
  const char* GetOwnerName();
  // GetOwnerName, or "<Default>" when that is empty, into buffer. Returns
  // buffer.
  char* GetOwnerText(char* buffer, size_t size = kAccountTextSize);
  // Account text of the file's owner; "<Unknown>" for a general entry or
  // when the look-up fails.
  const char* GetFileOwnerText();
  // Bare account name of the acting user; its domain as looked up (also
  // "BUILTIN" or this computer's name) goes to domain (domain_size bytes).
  // "<Unknown>" when the look-up fails; domain is then left as it was.
  const char* GetUserName(char* domain, size_t domain_size);

  // This computer's name as read when the object was made.
  const char* ComputerName() const { return computer_name_; }

 private:
  // The account text of the SID in field (72 bytes) into out, as described
  // above; false when the SID is not valid or cannot be looked up.
  bool AccountText(const uint8_t* field, char* out, size_t out_size);

  QUOTA_SERVER_MESSAGE raw_;
  char object_volume_[kVolumeTextSize];
  char object_path_[kPathTextSize];
  char old_object_path_[kPathTextSize];
  char opened_file_[kPathTextSize];
  char owner_name_[kAccountTextSize];
  char file_owner_[kAccountTextSize];
  char user_name_[kAccountTextSize];
  char computer_name_[kComputerNameSize];
};

}  // namespace gvpolicy
