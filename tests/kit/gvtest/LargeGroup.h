// A local group whose NSS entry is larger than the 16 KiB a look-up buffer
// usually starts with: made with groupadd, its member list set with gpasswd
// to one existing account named many times over, and deleted again when the
// object goes. Needs root; ok() tells whether the group was made. Not safe
// across threads.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <string>

#include "gvtest/Shell.h"

namespace gvtest {

class LargeGroup {
 public:
  // member: an account that exists; bytes: the least size of the member list.
  explicit LargeGroup(const std::string& member = "nobody", size_t bytes = 24 * 1024)
      : name_("gvbig" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    Sh("groupdel " + name_ + " >/dev/null 2>&1");
    if (Sh("groupadd " + name_) != 0) return;
    made_ = true;
    std::string members;
    while (members.size() < bytes) members += (members.empty() ? "" : ",") + member;
    ok_ = Sh("gpasswd -M " + Quote(members) + " " + name_ + " >/dev/null") == 0;
    group* g = ok_ ? ::getgrnam(name_.c_str()) : nullptr;
    ok_ = g != nullptr;
    if (ok_) gid_ = g->gr_gid;
  }
  ~LargeGroup() {
    if (made_) Sh("groupdel " + name_ + " >/dev/null 2>&1");
  }
  LargeGroup(const LargeGroup&) = delete;
  LargeGroup& operator=(const LargeGroup&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  bool ok_ = false;
  gid_t gid_ = 0;
};

}  // namespace gvtest
