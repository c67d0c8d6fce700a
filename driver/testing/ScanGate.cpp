// GvScanGate.so: a driver loaded only by test machines (never installed),
// which holds the filter's usage scans, and its writes of the quota file,
// where a system test needs them held. Its DriverEntry finds GvFilter.so
// beside it (loading it, or getting the copy already loaded) and sets the
// filter's scan_listing_hook and enqueue_hook; it also lifts the bounds of a
// folder move's measure (measured_names_limit, and each account's measuring
// time, measure_share_bounded), so a test can hold a large folder's measure
// at each of its listings.
//
// The gate is armed while a test listens on the Unix socket "scan-gate" in
// the machine root. Before each directory listing a scan thread connects to
// it and then waits, reading, until the test closes the accepted connection
// (or the test process ends): a test accepts a connection to learn that a
// scan is at a listing, does what it needs while the scan is held there,
// and closes the connection to let it go on. Scan threads that arrive
// meanwhile wait in the listen queue, in turn. With no one listening a
// listing goes on at once. A stop that cancels the scans lets every held
// listing go, and the gate holds none after it in that machine's life.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "nt/Io.h"
#include "nt/Machine.h"

#include "Worker.h"

namespace {

std::string gate_path;
std::string write_gate_path;
std::string change_wait_path;
std::string end_gate_path;

// The connections of the scans held at their listings, and whether a stop
// has cancelled the scans: a cancelled scan is let go at once (its listing
// then ends the walk), as a stop ends a count however long it would take.
std::mutex held_lock;
std::set<int> held_listings;
std::atomic<bool> scans_cancelled{false};

// Waits while a test holds the gate listening at path; a listing's wait
// (`listing`) also ends when the scans are cancelled.
void HoldAt(const std::string& path, bool listing = false) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (listing) {
    std::lock_guard<std::mutex> hold(held_lock);
    if (scans_cancelled) {
      close(fd);
      return;
    }
    held_listings.insert(fd);
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    // A listing looks at the cancel now and then too, should the shutdown
    // have come before the connect.
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      int n = poll(&ready, 1, listing ? 100 : -1);
      if (listing && scans_cancelled.load()) break;
      char byte;
      if ((n > 0 && read(fd, &byte, 1) <= 0) || (n < 0 && errno != EINTR)) break;
    }
  }
  if (listing) {
    std::lock_guard<std::mutex> hold(held_lock);
    held_listings.erase(fd);
  }
  close(fd);
}

void HoldAtListing() { HoldAt(gate_path, true); }

// Lets every held listing go (a shut-down socket reads its end, connected
// or still connecting) and holds no later one.
void LetCancelledScansGo() {
  std::lock_guard<std::mutex> hold(held_lock);
  scans_cancelled = true;
  for (int fd : held_listings) shutdown(fd, SHUT_RDWR);
}

void HoldAtEnd() { HoldAt(end_gate_path); }

// Tells a listening test that a change waits; never waits itself.
void SayChangeWaits() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (change_wait_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, change_wait_path.c_str(), change_wait_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
}

void HoldAtQuotaWrite(WORK_ITEM* item) {
  if (item->op == WORK_OP_UPDATE_QUOTA_FILE) HoldAt(write_gate_path);
}

// The folder this module was loaded from.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT*, UNICODE_STRING*) {
  gate_path = (GvMachineRoot() / "scan-gate").string();
  write_gate_path = (GvMachineRoot() / "write-gate").string();
  change_wait_path = (GvMachineRoot() / "change-wait").string();
  end_gate_path = (GvMachineRoot() / "scan-end").string();
  // The machine's own load of GvFilter.so gets this same copy, whichever
  // driver it loads first.
  void* filter = dlopen((OwnFolder() + "/GvFilter.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (filter == nullptr) return STATUS_UNSUCCESSFUL;
  auto* hook = reinterpret_cast<void (**)()>(dlsym(filter, "scan_listing_hook"));
  if (hook == nullptr) return STATUS_UNSUCCESSFUL;
  auto* enqueue = reinterpret_cast<void (**)(WORK_ITEM*)>(dlsym(filter, "enqueue_hook"));
  if (enqueue == nullptr) return STATUS_UNSUCCESSFUL;
  auto* change_wait = reinterpret_cast<std::atomic<void (*)()>*>(dlsym(filter, "change_wait_hook"));
  if (change_wait == nullptr) return STATUS_UNSUCCESSFUL;
  auto* end = reinterpret_cast<void (**)()>(dlsym(filter, "scan_end_hook"));
  if (end == nullptr) return STATUS_UNSUCCESSFUL;
  auto* cancelled = reinterpret_cast<std::atomic<void (*)()>*>(dlsym(filter, "scan_cancel_hook"));
  if (cancelled == nullptr) return STATUS_UNSUCCESSFUL;
  cancelled->store(LetCancelledScansGo);
  auto* limit = reinterpret_cast<std::atomic<size_t>*>(dlsym(filter, "measured_names_limit"));
  if (limit == nullptr) return STATUS_UNSUCCESSFUL;
  limit->store(SIZE_MAX);
  auto* bounded = reinterpret_cast<std::atomic<bool>*>(dlsym(filter, "measure_share_bounded"));
  if (bounded == nullptr) return STATUS_UNSUCCESSFUL;
  bounded->store(false);
  *end = HoldAtEnd;
  *hook = HoldAtListing;
  *enqueue = HoldAtQuotaWrite;
  change_wait->store(SayChangeWaits);
  return STATUS_SUCCESS;
}
