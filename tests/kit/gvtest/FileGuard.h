// What a service running as root must never change on a file of root's
// that a user tries to point it at: the file's access lists, mode, owner
// and group, as one text to compare before and after. Needs libacl.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace gvtest {

// "mode M owner U:G | <access list> | <default list>" of path (the default
// list only for a folder), or "missing". A link is described itself, never
// followed.
inline std::string GuardedState(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string text = "mode " + std::to_string(st.st_mode & 07777) + " owner " + std::to_string(st.st_uid) + ":" +
                     std::to_string(st.st_gid);
  if (S_ISLNK(st.st_mode)) return text + " link";
  for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(st.st_mode)) continue;
    acl_t acl = acl_get_file(path.c_str(), type);
    char* words = acl != nullptr ? acl_to_any_text(acl, nullptr, ',', 0) : nullptr;
    text += std::string(" | ") + (words != nullptr ? words : "none");
    acl_free(words);
    acl_free(acl);
  }
  return text;
}

// Whether the access list of path has an entry for uid.
inline bool HasUserEntry(const std::filesystem::path& path, uid_t uid) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return false;
  bool found = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; !found && acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
    found = qualifier != nullptr && *qualifier == uid;
    acl_free(qualifier);
  }
  acl_free(acl);
  return found;
}

}  // namespace gvtest
