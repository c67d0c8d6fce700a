// The quota file and its backup as the filter finds them at start: both
// files are laid in the drivers folder of a private machine root, the worker
// starts, compacts them and loads the quotas of both volumes; every loaded
// entry is then written into a reply record. Input:
//   u8  bit 0 a backup file is there, bit 1 the NTFS volume is loaded a
//       second time (nothing may be added twice), bit 2 the first loaded
//       object is saved back
//   u16 length of the quota file, then its bytes
//   the rest: the backup file's bytes
// Loaded nodes hold at most their capacity, a reload adds nothing, nothing
// is left in the pool after the table is freed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "gvtest/FuzzInput.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "nt/Pool.h"

#include "../../src/QuotaFile.h"
#include "../../src/Worker.h"
#include "FuzzFilter.h"

namespace {

namespace fs = std::filesystem;

// One private machine root for the whole run, removed at exit.
const fs::path& Drivers() {
  static gvtest::TempDir root("fuzzqf");
  static const fs::path drivers = [] {
    GvSetMachineRoot(root.path());
    fs::create_directories(root.path() / "run/pipe");
    fs::permissions(root.path() / "run/pipe", fs::perms(0755));
    fs::path d = root.path() / "SystemRoot/system32/drivers";
    fs::create_directories(d);
    return d;
  }();
  return drivers;
}

void Lay(const fs::path& p, std::string_view bytes, bool present) {
  std::error_code ec;
  fs::remove(p, ec);
  if (present) std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Nodes of the volume's objects; each node's entries go into a reply.
size_t Walk(DEVICE_OBJECT* device) {
  size_t nodes = 0;
  acquire_global_mutex();
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  for (LIST_ENTRY* e = ext->quota_objects.Flink; e != &ext->quota_objects; e = e->Flink) {
    for (FILE_QUOTA* node = file_quota_of(e); node; node = node->next) {
      ++nodes;
      if (node->count > node->capacity) gvtest::FuzzFail("a loaded node holds more entries than it has room for");
      for (uint32_t i = 0; i < node->count; ++i) {
        QUOTA_BUFFER reply{};
        fill_return_buffer(&reply, node, i);
      }
    }
  }
  release_global_mutex();
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& drivers = Drivers();
  gvtest::FuzzInput in(data, size);
  uint8_t how = in.U8();
  std::string_view quotas = in.Prefixed16();
  std::string_view backup = in.Rest();
  Lay(drivers / "GvQuotas.dat", quotas, true);
  Lay(drivers / "GvBackup.dat", backup, how & 1);

  LONG baseline = GvPoolOutstanding();
  {
    gvfuzz::Filter filter(nullptr);
    compaction_step_hook = nullptr;
    system_partition_initialized = false;
    if (worker_create() != STATUS_SUCCESS) gvtest::FuzzFail("the worker does not start");
    worker_mount(filter.device(1));
    worker_mount(filter.device(2));
    size_t nodes = Walk(filter.device(1));
    Walk(filter.device(2));
    if (how & 2) {
      worker_mount(filter.device(1));
      if (Walk(filter.device(1)) != nodes) gvtest::FuzzFail("a second load added records again");
    }
    if (how & 4) {
      FILTER_DEVICE_EXTENSION* ext = extension_of(filter.device(1));
      if (ext->quota_objects.Flink != &ext->quota_objects) save_quota(file_quota_of(ext->quota_objects.Flink));
    }
    terminate_system_thread();
    wait_for_quota_checks();
  }
  if (GvPoolOutstanding() != baseline) gvtest::FuzzFail("pool blocks left behind");
  return 0;
}
