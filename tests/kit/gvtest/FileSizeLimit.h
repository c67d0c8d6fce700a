// A full disk for this process, as far as its writes go: while a
// FileSizeLimit lives, no write takes a file past `bytes` (the write stops
// short or fails with EFBIG, SIGXFSZ ignored); the limit and the signal's
// handling before it come back when it goes. For one thread's test only:
// the limit holds for the whole process.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace gvtest {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force.
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t handler_ = SIG_DFL;
  bool ok_ = false;
};

}  // namespace gvtest
