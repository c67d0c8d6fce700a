/*
 * Turns the words after "gvmachine" into one handler call and an exit code. GvMachineMain looks
 * the first word up in kCommands and passes the remaining words to that entry's function, whose
 * return value it hands back. Usage prints from the same table, so a new entry is callable and
 * listed at once. RunInit and RunPipeConnect fit calls with other signatures to the table's
 * function type.
 */
#include "machine/Command.h"

#include "machine/Init.h"
#include "machine/MailProfileCommand.h"
#include "machine/Machine.h"
#include "machine/PipeConnect.h"
#include "nt/Machine.h"

namespace {

int RunInit(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  GvInitOptions options;
  std::string error;
  if (!GvParseInitOptions(args, &options, &error)) {
    err << "gvmachine init: " << error << "\n" << GvInitUsage();
    return kGvExitUsage;
  }
  if (options.help) {
    out << GvInitUsage();
    return kGvExitOk;
  }
  std::string summary;
  // A failure here leaves out the usage text, since the options themselves were well formed.
  if (!GvInitMachine(options, &summary, &error)) {
    err << "gvmachine init: " << error << "\n";
    return kGvExitFailed;
  }
  out << "gvmachine init: " << summary << "\n";
  return kGvExitOk;
}

int RunPipeConnect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << "usage: gvmachine pipe-connect NAME\n"
           "joins the local pipe NAME to standard input and output (4-byte length + bytes per message)\n";
    return kGvExitOk;
  }
  // rfind at position 0 tests only the first character: "-x" is refused as a mistyped option,
  // while "a-b" passes as a pipe name.
  if (args.size() != 1 || args[0].rfind("-", 0) == 0) {
    err << "gvmachine pipe-connect: one pipe name expected\nusage: gvmachine pipe-connect NAME\n";
    return kGvExitUsage;
  }
  std::string why;
  if (!GvCheckMachineRoot(&why)) {
    err << "gvmachine pipe-connect: " << why << "\n";
    return kGvExitFailed;
  }
  // Descriptor 1 carries the binary header and frames from here on, so text still buffered in out
  // has to leave first.
  out.flush();
  unsigned status = GvPipeConnect(args[0], 0, 1);
  // This goes to err because the far side reads descriptor 1 as framed data.
  if (status != 0) err << "gvmachine pipe-connect: cannot connect to pipe \"" << args[0] << "\" (error " << status << ")\n";
  return status == 0 ? kGvExitOk : kGvExitFailed;
}

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  const char* summary;
};

constexpr Command kCommands[] = {
    {"init", RunInit, "make a machine root with its folders and registry defaults"},
    {"start", GvMachineStart, "boot the machine: drivers, volumes, FUSE mounts, device socket, services (--foreground)"},
    {"stop", GvMachineStop, "stop the services, the filter and the mounts, and end the machine"},
    {"status", GvMachineStatus, "say whether the machine runs and what it mounts"},
    {"mail-profile", GvMachineMailProfile, "make or replace a mail profile: the mail server and sender of alert mail"},
    {"pipe-connect", RunPipeConnect, "join a local pipe to standard input and output (far side of a remote pipe)"},
};

void Usage(std::ostream& s) {
  s << "usage: gvmachine <command> [options]\ncommands:\n";
  for (const Command& c : kCommands) s << "  " << c.name << "  " << c.summary << "\n";
}

}  // namespace

int GvMachineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "gvmachine: no command given\n";
    Usage(err);
    return kGvExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Usage(out);
    return kGvExitOk;
  }
  for (const Command& c : kCommands) {
    // The handler does not see its own name: "init --help" reaches RunInit as the single argument
    // "--help".
    if (args[0] == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  err << "gvmachine: unknown command \"" << args[0] << "\"\n";
  Usage(err);
  return kGvExitUsage;
}
