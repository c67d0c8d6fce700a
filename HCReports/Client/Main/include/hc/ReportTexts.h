// Texts of the security and overview reports: a file's protection text,
// the id text of an unnamed owner and the type key of a file name.
#pragma once

#include <string>

#include "hc/FormatText.h"
#include "hc/NT_FileHeader.h"
#include "hc/SecurityId.h"

namespace hc {

// The file's protection text: its mode as ls -l shows it (kind, the nine
// permission letters with setuid, setgid and sticky marks) and "+" when it
// carries an extended access list. A header without a mode gives the kind
// from the attributes and "?" for each permission letter.
std::string ProtectionText(const NT_FileHeader& rclHeader);

// The id text of an owner: the numeric uid of a user of this system
// (S-1-22-1-uid), else the id's "S-1-..." form; "<none>" for an id that is
// empty or malformed.
std::string OwnerIdText(const KSID& rclOwner);

// The type key of a file name: the name from its first "." on (at most 32
// characters), or "" for a name without one.
std::string FileTypeSortKey(const char* pcName);

}  // namespace hc
