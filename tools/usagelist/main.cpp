// usagelist: prints the quota entries of one quota object, on this computer
// or another server, one line per entry with its owner, used space,
// permanent quota and the share of the quota used. It asks the quota server
// of the named computer through the client library.
//
// Arguments are whole words: "/o" and the quota object after it (never read
// as an option itself). Every text ends with one line break. Exit code 160
// for an object in server form without a path; without arguments, and for
// --help, the usage goes to the standard output (0); a bad or incomplete
// command line is named on the standard error with the usage (2); 1 when
// the object could not be reported (the final error line says why) or the
// machine root holds no machine; 0 when its entries (or none) were listed.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "console/ErrorText.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gv/NumberText.h"
#include "gv/ServerCommunication.h"
#include "win32/ComputerName.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/Volume.h"

namespace {

constexpr int kInvalidObjectExit = 160;
constexpr uint32_t kEndOfEntries = 259;  // ERROR_NO_MORE_ITEMS
constexpr uint32_t kOwnerGone = 1332;    // ERROR_NONE_MAPPED: the server removed the entry

constexpr char kUsage[] =
    "\nCommand Syntax:\n\t/o Quota Object\t\\\\FILESRV\\C: \nExamples:\n\tusagelist /o C:\\ \n\tusagelist /o "
    "\\\\FILESRV\\C:\\ \n\tusagelist /o \\\\FILESRV\\D:\\Projects\\Reports\n";

// The final error line. A quota server that cannot be reached is said so
// (the console's text); a local object that exists but has no quota is said
// to have none (the server answers "not found" for both).
void PrintFinalError(gv::GVCli* cli, const std::string& server, const char* object, uint32_t code, bool local,
                     const std::string& object_path) {
  if (cli && cli->ServerUnreachable(code)) {
    std::string text = gv::GVCli::ServerNotRunningText(server.c_str(), true);
    PrintLine(stdout, (std::string("Object ") + object + " - " + text).c_str());
    return;
  }
  // A folder that is there has no quota: only that is said, not the
  // server's "not found".
  if (code == ERROR_FILE_NOT_FOUND && local && GetFileAttributesA(object_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    PrintLine(stdout, (std::string("Object ") + object + " - " + object_path + " has no quota.").c_str());
    return;
  }
  char text[260] = "";
  GetErrorText(code, text, sizeof text);
  std::string line = std::string("Object ") + object + " - " + text;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  PrintLine(stdout, line.c_str());
}

// The share of the permanent quota used, in whole percent (0 without a
// quota); computed wide so that no used count can overflow it.
uint64_t PercentUsed(uint64_t used, uint64_t quota) {
  if (quota == 0) return 0;
  unsigned __int128 percent = static_cast<unsigned __int128>(used) * 100 / quota;
  return percent > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(percent);
}

// Lists the entries of the object on the server; returns the final code.
uint32_t ListEntries(gv::GVCli& cli, const std::string& server, const std::string& object_path) {
  if (object_path.size() >= gv::GVServerCommunicationGenericRec::kPathSize) return ERROR_FILENAME_EXCED_RANGE;
  char device[gv::GVCli::kPathOutSize] = "";
  char path[gv::GVCli::kPathOutSize] = "";
  uint32_t code = cli.ParseDeviceFile(device, path, object_path.c_str());
  bool heading = false;
  while (code == 0 || code == kOwnerGone) {
    gv::GravonelDbRec record;
    record.Clear();
    code = cli.Get(&record, device, path, 1);
    if (code != 0) continue;
    if (!heading) {
      std::printf("%-25s %-20s %-13s %-13s %-4s\n", "Object Name", "Owner", "Used Space", "Perm Quota", "%Used");
      heading = true;
    }
    const char* owner =
        record.IsAttributeSet(gv::GravonelBaseDbRec::eNoFileOwner) ? "<Default>" : record.GetFileOwner();
    char used[gv::kNumberTextSize] = "";
    char quota[gv::kNumberTextSize] = "";
    record.GetUsedQuotaW(used);
    record.GetPermQuotaW(quota);
    uint64_t percent = PercentUsed(record.GetUsedQuota(), record.GetPermQuota());
    if (percent <= 100) {
      std::printf("%-25s %-20s %-13s %-13s %d%%\n", record.GetMappedName(), owner, used, quota,
                  static_cast<int>(percent));
    } else {
      std::string name = server + "\\" + record.GetMappedName();
      std::printf("%-25s %-20s %-13s %-13s 100+\n", name.c_str(), owner, used, quota);
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::printf("%s", kUsage);
    return 0;
  }
  const char* object = nullptr;
  std::string bad;
  for (int i = 1; i < argc && bad.empty(); ++i) {
    if (std::strcmp(argv[i], "/o") != 0) {
      bad = std::string("unknown option \"") + argv[i] + "\"";
    } else if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      bad = "/o needs the quota object after it";
    } else {
      object = argv[++i];
    }
  }
  if (!bad.empty()) {
    std::fprintf(stderr, "usagelist: %s\n%s", bad.c_str(), kUsage);
    return 2;
  }
  GvRequireMachineRoot("usagelist");

  std::string server, object_path;
  bool local = true;
  if (std::strncmp(object, "\\\\", 2) == 0) {
    const char* name = object + 2;
    const char* slash = std::strchr(name, '\\');
    if (slash == nullptr) {
      std::printf("Invalid object format\n");
      return kInvalidObjectExit;
    }
    server.assign(name, slash);
    object_path = slash + 1;
    char self[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD self_size = sizeof self;
    local = GetComputerNameA(self, &self_size) && strcasecmp(self, server.c_str()) == 0;
  } else {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size)) server = name;
    object_path = object;
  }

  uint32_t code = 0;
  gv::GVCli* cli = new (std::nothrow) gv::GVCli();
  if (cli == nullptr) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    code = cli->Connect(server.empty() ? nullptr : server.c_str());
    if (code == 0) code = ListEntries(*cli, server, object_path);
  }
  if (code != 0 && code != kEndOfEntries) PrintFinalError(cli, server, object, code, local, object_path);
  std::fflush(stdout);
  delete cli;
  return code != 0 && code != kEndOfEntries ? 1 : 0;
}
