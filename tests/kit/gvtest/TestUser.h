// An ordinary local account for one test, made with useradd and removed
// again when the object goes; commands run as it through runuser. Needs root.
#pragma once

#include <random>
#include <string>

#include "gvtest/Shell.h"

namespace gvtest {

// An ordinary account made for one test (useradd, no home, no login) and
// removed again when the object goes. Its uid lies above the range useradd
// hands out by itself (UID_MAX 60000), so once a test removes the account no
// account made meanwhile by another test takes the uid over and brings the
// removed account's quota entries back to life.
class TestUser {
 public:
  TestUser() {
    std::random_device random;
    for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
      name_ = "gvt" + std::to_string(random() % 1000000);
      std::string uid = std::to_string(61000 + random() % 4000);
      ok_ = Sh("useradd -M -N -u " + uid + " -s /usr/sbin/nologin " + name_ + " 2>/dev/null") == 0;
    }
  }
  ~TestUser() {
    if (!ok_) return;
    Sh("userdel " + name_ + " 2>/dev/null");
    // A toolkit program run as the user without a runtime folder of its own
    // makes one under /tmp; it goes with the account.
    Sh("rm -rf /tmp/runtime-" + name_);
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a shell command as this user.
  int Run(const std::string& command, std::string* output = nullptr) const {
    return Sh("runuser -u " + name_ + " -- /bin/sh -c " + Quote(command), output);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace gvtest
