// fsclaim: makes an account the owner of a file, of the files matching a
// wildcard, or of a directory and (with /r) everything below it. Options
// are whole arguments; the argument after /f or /o is its value and never
// an option. Output to the standard output, one line per text. Without
// arguments, and for --help, the usage goes to the standard output (exit
// code 0); a bad or incomplete command line is named on the standard error
// with the usage (2). Exit code 1 when anything failed (said on its line)
// or the machine root holds no machine, else 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "OwnerChanger.h"
#include "console/ErrorText.h"
#include "nt/Machine.h"
#include "win32/Error.h"

namespace {

constexpr size_t kTextSize = 260;

void PrintUsage(FILE* stream) {
  std::fprintf(stream,
      "\n"
      "Command Syntax:\n"
      "\t/f Directory or File Name\n"
      "\t/r Recurse into Directory\n"
      "\t/o Owner [\\\\Server\\User]\n"
      "\t/v Verbose\n"
      "Examples:\n"
      "\tfsclaim /f C:\\Tovel /r /o Tovel /v\n"
      "\tfsclaim /f D:\\Utilities\\*.exe /o \"Backup Operator\"\n"
      "\tfsclaim /f D:\\ /r /o Administrators\n");
}

void PrintError(DWORD code) { PrintErrorLine(stdout, code); }

bool IsOption(const char* arg, const char* option) {
  return std::strcmp(arg, option) == 0 || (arg[0] == option[0] && arg[1] == option[1] - 'a' + 'A' && arg[2] == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    PrintUsage(stdout);
    return 0;
  }
  std::string path, owner;
  bool recurse = false, verbose = false, have_path = false, have_owner = false;
  std::string bad;
  for (int i = 1; i < argc && bad.empty(); ++i) {
    const char* arg = argv[i];
    if (IsOption(arg, "/f")) {
      if (i + 1 < argc) {
        path = argv[++i];
        have_path = !path.empty();
      }
      if (!have_path) bad = std::string(arg) + " needs the directory or file name after it";
    } else if (IsOption(arg, "/o")) {
      if (i + 1 < argc) {
        owner = argv[++i];
        have_owner = !owner.empty();
      }
      if (!have_owner) bad = std::string(arg) + " needs the owner after it";
    } else if (IsOption(arg, "/r")) {
      recurse = true;
    } else if (IsOption(arg, "/v")) {
      verbose = true;
    } else {
      bad = std::string("unknown option \"") + arg + "\"";
    }
  }
  if (bad.empty() && !have_path) bad = "the directory or file name is missing (/f)";
  if (bad.empty() && !have_owner) bad = "the owner is missing (/o)";
  if (!bad.empty()) {
    std::fprintf(stderr, "fsclaim: %s\n", bad.c_str());
    PrintUsage(stderr);
    return 2;
  }
  GvRequireMachineRoot("fsclaim");
  // A text that does not fit is refused rather than cut, so a shortened path
  // or name can never change something else.
  if (path.size() >= kTextSize || owner.size() >= kTextSize) {
    PrintError(ERROR_FILENAME_EXCED_RANGE);
    return 1;
  }
  OwnerChanger changer(verbose);
  DWORD code = changer.EnableRestorePrivilege();
  if (code == ERROR_NOT_ALL_ASSIGNED) {
    std::printf("The User must have the \"Restore files and Directories\" right\n");
    return 1;
  }
  if (code != 0) {
    PrintError(code);
    return 1;
  }
  code = changer.ResolveOwner(owner.c_str());
  if (code != 0) {
    PrintError(code);
    return 1;
  }
  code = changer.ChangeOwnerTree(path.c_str(), owner.c_str(), recurse);
  bool walked = code == 0 || code == ERROR_NO_MORE_FILES;
  if (!walked) PrintError(code);
  return walked && changer.Failures() == 0 ? 0 : 1;
}
