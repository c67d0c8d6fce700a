// Hive text from a file on disk: any text either parses or is refused with
// the hive left empty; what parses writes out as text that parses to the
// same hive again, and that text is a fixed point of the writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gvtest/FuzzInput.h"
#include "win32/RegistryHive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  GvRegHive hive("HKEY_LOCAL_MACHINE");
  GvRegParseError error;
  if (!hive.Parse(text, &error)) {
    if (!hive.root().values().empty() || !hive.root().subkeys.empty())
      gvtest::FuzzFail("a refused text left keys or values in the hive");
    return 0;
  }
  std::string written = hive.Serialize();
  GvRegHive back("HKEY_LOCAL_MACHINE");
  if (!back.Parse(written, &error))
    gvtest::FuzzFail("the written hive does not parse (line " + std::to_string(error.line) + ": " + error.what +
                     ")");
  if (back.Serialize() != written) gvtest::FuzzFail("the written hive reads back as another hive");
  return 0;
}
