// gvquota: a small client of the quota server for scripts and the demo. It
// talks to GVSrv through GVCli over the request pipe, as any client does, so
// the server decides as the calling account.
//   gvquota [--server NAME] set X:\path BYTES   a quota on the folder (no owner)
//   gvquota [--server NAME] get X:\path         limit, usage and high-water mark
//   gvquota [--server NAME] scan X:\path        count the folder's usage again
//   gvquota [--server NAME] delete X:\path      the folder's quota (every entry) and its records
//   gvquota [--server NAME] list                every quota of the server (one it
//                                               cannot give back is named on standard
//                                               error, the rest listed, exit 1)
//   gvquota [--server NAME] whoami              the account the server sees
// Exit status 0 on success, 1 with the server's message on a refusal (or
// the console's text when the quota server cannot be reached), 2 for wrong
// arguments (the usage, naming the bad option). A path too long for a
// quota's record is refused before anything changes, and so is a quota on a
// file of this computer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gv/TextFit.h"
#include "nt/Machine.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/Volume.h"

namespace {

// The usage on standard error after a bad command line (2), on standard
// output when it was asked for.
int Usage(FILE* stream = stderr) {
  std::fprintf(stream,
               "usage: gvquota [--server NAME] set X:\\path BYTES | get X:\\path | scan X:\\path | delete X:\\path | list | "
               "whoami\n");
  return 2;
}

// The usage after a bad option or argument, naming it (what: "unknown
// option", "bad byte count", ...).
int BadArgument(const char* what, const char* argument) {
  std::fprintf(stderr, "gvquota: %s \"%s\"\n", what, argument);
  return Usage();
}

// The server's refusal of a save whose record is not the quota at its name.
constexpr uint32_t kRecordIdDiffers = 52;

// The client every request goes through, and the computer it talks to.
gv::GVCli* g_cli = nullptr;
std::string g_computer;
bool g_computer_is_local = true;

// One line on standard error.
int FailText(const std::string& text) {
  std::fprintf(stderr, "gvquota: %s\n", text.c_str());
  return 1;
}

int Fail(const char* what, uint32_t code) {
  // "Not found" from a server that is not there is the server's absence.
  if (g_cli && g_cli->ServerUnreachable(code))
    return FailText(gv::GVCli::ServerNotRunningText(g_computer.c_str(), true));
  char text[512] = "";
  gv::GVCli::CvtErrorCodeToMsg(code, text, sizeof text);
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = '\0';
  std::fprintf(stderr, "gvquota: %s: %s (%u)\n", what, *text ? text : "error", code);
  return 1;
}

void Print(const gv::GravonelDbRec& record) {
  std::printf("%s%s%s: limit %llu bytes, used %llu bytes, high-water mark %llu bytes\n",
              *record.GetMappedName() ? record.GetMappedName() : record.GetObjectName(),
              *record._acFileOwner ? " owner " : "", record._acFileOwner,
              static_cast<unsigned long long>(record.GetPermQuota()),
              static_cast<unsigned long long>(record.GetUsedQuota()),
              static_cast<unsigned long long>(record.GetHighWaterMark()));
}

// The NT device and the path of "X:\path", asked of the server.
bool Split(gv::GVCli& cli, const char* name, char* device, char* path) {
  uint32_t rc = cli.ParseDeviceFile(device, path, name);
  if (rc == ERROR_FILENAME_EXCED_RANGE) {
    // Longer than any quota's object name, whatever the volume.
    FailText(gv::ObjectNameTooLong("", std::strlen(name) > 2 ? name + 2 : name));
    return false;
  }
  if (rc != 0 || !*device) {
    Fail(name, rc != 0 ? rc : 15);
    return false;
  }
  // A name the request carries but a quota's record does not: the same
  // bound's text.
  if (std::string why = gv::ObjectNameTooLong(device, path); !why.empty()) {
    FailText(why);
    return false;
  }
  return true;
}

// The attributes of "X:\path" on this computer; INVALID_FILE_ATTRIBUTES
// when it cannot be seen here or the quota server is another computer's.
DWORD LocalAttributes(const char* name) {
  return g_computer_is_local ? GetFileAttributesA(name) : INVALID_FILE_ATTRIBUTES;
}

// False, said, when name is a file of this computer: only a folder has a
// quota.
bool RefuseFile(const char* name) {
  DWORD attributes = LocalAttributes(name);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  FailText(std::string(name) + " is a file: a quota applies to a folder");
  return false;
}

// Where the quota with the record id is now, as a phrase: "the quota read
// there is now on X:\path", or that it is gone.
std::string WhereNow(gv::GVCli& cli, uint32_t record_id) {
  std::string found;
  cli.EndContext();
  for (int guard = 0; guard < 1 << 20; ++guard) {
    gv::GravonelDbRec entry;
    uint32_t rc = cli.Get(&entry);
    if (rc == 1332 || rc == ERROR_FILENAME_EXCED_RANGE || rc == ERROR_INVALID_NAME) continue;
    if (rc != 0) break;
    if (entry.GetRecordId() == record_id && *entry.GetMappedName()) {
      found = entry.GetMappedName();
      break;
    }
  }
  cli.EndContext();
  return found.empty() ? "the quota read there is gone" : "the quota read there is now on " + found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  int i = 1;
  const char* server = nullptr;
  if (i + 1 < argc && std::strcmp(argv[i], "--server") == 0) {
    server = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  if (argv[i][0] == '-') return BadArgument("unknown option", argv[i]);
  GvRequireMachineRoot("gvquota");
  std::string command = argv[i++];
  gv::GVCli cli;
  if (uint32_t rc = cli.Connect(server)) return Fail("server name", rc);
  g_cli = &cli;
  if (server) {
    g_computer = server;
    g_computer_is_local = false;
  } else {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    g_computer = GetComputerNameA(name, &size) ? name : ".";
  }

  char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
  if (command == "set" && argc - i == 2) {
    char* end = nullptr;
    unsigned long long bytes = std::strtoull(argv[i + 1], &end, 10);
    if (!end || *end || argv[i + 1][0] == '-') return BadArgument("bad byte count", argv[i + 1]);
    // A quota's object name that does not fit its record would be cut and
    // land on another folder: refused, nothing changed.
    if (!Split(cli, argv[i], device, path) || !RefuseFile(argv[i])) return 1;
    // An existing quota is changed in place (its record id, actions and
    // settings kept); only a folder without one gets a new record.
    gv::GravonelDbRec record;
    uint32_t found = cli.Get(&record, device, path, "", 0);
    if (found == 2) {
      record.Clear();
      if (uint32_t refused = record.SetObjectName(device, path)) return Fail(argv[i], refused);
      record.SetFileOwner(nullptr);
    } else if (found != 0) {
      return Fail(argv[i], found);
    }
    record.SetPermQuota(bytes);
    record.TerminateTexts();
    const std::string read_as = *record.GetMappedName() ? record.GetMappedName() : argv[i];
#ifdef GVQUOTA_TEST_PAUSE
    // The test build: says it has read the quota and waits for a line, so a
    // test can rename folders between the read and the save.
    std::printf("read\n");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
#endif
    // A changed quota keeps its usage; a new one is counted by the server
    // before it answers, so it starts from what the folder holds.
    if (uint32_t rc = cli.Save(&record, 0)) {
      // The quota read at the path is saved by its record: one whose folder
      // was renamed meanwhile is no longer at the path (the server refuses
      // the save, or finds no folder there). Where it went is said.
      if (found == 0 && (rc == kRecordIdDiffers || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND))
        return FailText(std::string(argv[i]) + " was renamed while its quota was being set: " +
                        WhereNow(cli, record.GetRecordId()) + "; nothing was changed");
      if (rc == ERROR_DIRECTORY) return FailText(std::string(argv[i]) + " is a file: a quota applies to a folder");
      return Fail("save", rc);
    }
    // The server answers with the path of the folder the quota was saved on.
    const std::string saved_on = *record.GetMappedName() ? record.GetMappedName() : read_as;
    const std::string renamed = strcasecmp(saved_on.c_str(), read_as.c_str()) == 0
                                    ? std::string()
                                    : " (the folder typed as " + std::string(argv[i]) + ", renamed meanwhile)";
    if (!renamed.empty() && cli.ParseDeviceFile(device, path, saved_on.c_str()) != 0) *device = '\0';
    gv::GravonelDbRec now;
    if (*device && cli.Get(&now, device, path, "", 1) == 0) {
      std::printf("quota set on %s%s: limit %llu bytes, used %llu bytes\n", saved_on.c_str(), renamed.c_str(), bytes,
                  static_cast<unsigned long long>(now.GetUsedQuota()));
    } else {
      std::printf("quota set on %s%s: limit %llu bytes\n", saved_on.c_str(), renamed.c_str(), bytes);
    }
    return 0;
  }
  if (command == "get" && argc - i == 1) {
    if (!Split(cli, argv[i], device, path) || !RefuseFile(argv[i])) return 1;
    gv::GravonelDbRec record;
    uint32_t rc = cli.Get(&record, device, path, "", 0);
    // Not found at a server that answers, for a folder that is there (or
    // on another computer): the folder has no quota.
    if (rc == ERROR_FILE_NOT_FOUND && !cli.ServerUnreachable(rc) &&
        (!g_computer_is_local || LocalAttributes(argv[i]) != INVALID_FILE_ATTRIBUTES))
      return FailText(std::string(argv[i]) + " has no quota");
    if (rc != 0) return Fail(argv[i], rc);
    Print(record);
    return 0;
  }
  if (command == "scan" && argc - i == 1) {
    if (!Split(cli, argv[i], device, path)) return 1;
    if (uint32_t rc = cli.Scan(device, path)) return Fail("scan", rc);
    std::printf("usage of %s counted again\n", argv[i]);
    return 0;
  }
  if (command == "delete" && argc - i == 1) {
    if (!Split(cli, argv[i], device, path)) return 1;
    uint32_t rc = cli.Delete(device, path);
    if (rc == ERROR_FILE_NOT_FOUND && !cli.ServerUnreachable(rc)) return FailText(std::string(argv[i]) + " has no quota");
    if (rc != 0) return Fail("delete", rc);
    std::printf("quota of %s deleted\n", argv[i]);
    return 0;
  }
  if (command == "list" && argc == i) {
    int status = 0;
    for (;;) {
      gv::GravonelDbRec record;
      uint32_t rc = cli.Get(&record);
      if (rc == 259) break;
      if (rc == 1332) continue;  // an entry of a removed account, gone now
      if (rc == ERROR_FILENAME_EXCED_RANGE || rc == ERROR_INVALID_NAME) {
        // One quota the server cannot give back whole: named and passed
        // over, the others still listed.
        record.TerminateTexts();
        std::string what = std::string("list: ") + (*record.GetMappedName() ? record.GetMappedName() : "a quota") +
                           " (passed over)";
        status = Fail(what.c_str(), rc);
        continue;
      }
      if (rc != 0) return Fail("list", rc);
      Print(record);
    }
    return status;
  }
  if (command == "whoami" && argc == i) {
    char name[gv::GVCli::kUserNameSize] = "";
    int admin = 0;
    if (uint32_t rc = cli.UserInfo(name, admin)) return Fail("whoami", rc);
    std::printf("%s%s\n", name, admin ? " (administrator)" : "");
    return 0;
  }
  static const char* const kCommands[] = {"set", "get", "scan", "delete", "list", "whoami"};
  for (const char* known : kCommands) {
    if (command == known) return Usage();  // known, with the wrong arguments
  }
  if (command.empty() || command[0] == '-') return BadArgument("unknown option", command.c_str());
  return BadArgument("unknown command", command.c_str());
}
