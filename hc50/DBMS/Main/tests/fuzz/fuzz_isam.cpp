// A table's data and index files as found on disk: the pair is opened (an
// unusable index file is built anew), every index is walked, a record is
// looked up, the files are checked and, as the input says, repaired and
// written to. Input:
//   u8  bits 0-1 the table's shape (object, hot-file, policy), bit 2 repair
//       then check, bit 3 insert a record
//   u32 length of the data file, then its bytes
//   the rest: the index file's bytes
// Walks end, a repair that leaves nothing out leaves files that check
// clean, a record stored in clean files is found, and the same files always
// give the same run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../TestTable.h"
#include "gvtest/FuzzInput.h"
#include "gvtest/TempDir.h"
#include "hc/ErrorState.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
  static gvtest::TempDir dir("fuzzisam");
  return dir.path();
}

void Lay(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Steps through index k (or slot order for -1) from the start; fails when
// the walk does not end.
void Walk(isamtest::TestTable& t, int k) {
  if (t.set_idx_number(k) != 0 || t.rew() != 0) return;
  for (int n = 0; t.next(1) == 0; ++n)
    if (n > 100000) gvtest::FuzzFail("a walk over index " + std::to_string(k) + " does not end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = Folder();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  gvtest::FuzzInput in(data, size);
  uint8_t how = in.U8();
  std::string_view data_file = in.Bytes(in.U32());
  std::string_view index_file = in.Rest();
  Lay(dir / "t.dat", data_file);
  Lay(dir / "t.idx", index_file);
  hc::GlobalErrorState()->Reset();

  static constexpr isamtest::Shape kShapes[] = {isamtest::Shape::kObject, isamtest::Shape::kHot,
                                                isamtest::Shape::kPolicy, isamtest::Shape::kPolicy};
  isamtest::TestTable t((dir / "t.dat").string(), kShapes[how & 3]);
  for (int k = -1; k < t.index_count(); ++k) Walk(t, k);
  for (int k = 0; k < t.index_count(); ++k) {
    t.set_idx_number(k);
    t.set(7, "name7", 3, "owner0", 9);
    t.find();
  }
  std::string report;
  bool clean = t.check(&report) == 0;
  if (how & 4) {
    // 1 means records were left out for duplicate keys; those stay unindexed.
    if (t.repair() == 0) {
      report.clear();
      if (t.check(&report) != 0) gvtest::FuzzFail("files do not check clean after a repair: " + report);
      clean = true;
    }
  }
  if (how & 8) {
    t.set(99, "inserted", 1, "someone", 2);
    // In files that check clean, a stored record is found again.
    if (t.insert() == 0 && clean) {
      t.set_idx_number(0);
      t.set(99, "");
      if (t.find() != 0) gvtest::FuzzFail("an inserted record is not found by its id");
    }
  }
  hc::GlobalErrorState()->Reset();
  return 0;
}
