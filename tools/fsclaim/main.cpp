// fsclaim: makes an account the owner of a file, of the files matching a
// wildcard, or of a directory and (with /r) everything below it. Options
// are whole arguments; the argument after /f or /o is its value and never
// an option. Output to the standard output, one line per text. Without
// arguments the usage goes to the standard output (exit code 0); --help
// writes it to the standard error (0), as does a bad or incomplete command
// line (2). Exit code 1 when the machine root holds no machine, else 0.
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
  if (argc < 2) {
    PrintUsage(stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stderr);
    return 0;
  }
  std::string path, owner;
  bool recurse = false, verbose = false, have_path = false, have_owner = false, bad = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (IsOption(arg, "/f") && i + 1 < argc) {
      path = argv[++i];
      have_path = true;
    } else if (IsOption(arg, "/o") && i + 1 < argc) {
      owner = argv[++i];
      have_owner = true;
    } else if (IsOption(arg, "/r")) {
      recurse = true;
    } else if (IsOption(arg, "/v")) {
      verbose = true;
    } else {
      bad = true;  // an unknown argument, or /f or /o without its value
    }
  }
  if (bad || !have_path || !have_owner || path.empty() || owner.empty()) {
    PrintUsage(stderr);
    return 2;
  }
  GvRequireMachineRoot("fsclaim");
  // A text that does not fit is refused rather than cut, so a shortened path
  // or name can never change something else.
  if (path.size() >= kTextSize || owner.size() >= kTextSize) {
    PrintError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  OwnerChanger changer(verbose);
  DWORD code = changer.EnableRestorePrivilege();
  if (code == ERROR_NOT_ALL_ASSIGNED) {
    std::printf("The User must have the \"Restore files and Directories\" right\n");
    return 0;
  }
  if (code != 0) {
    PrintError(code);
    return 0;
  }
  code = changer.ResolveOwner(owner.c_str());
  if (code != 0) {
    PrintError(code);
    return 0;
  }
  code = changer.ChangeOwnerTree(path.c_str(), owner.c_str(), recurse);
  if (code != 0 && code != ERROR_NO_MORE_FILES) PrintError(code);
  return 0;
}
