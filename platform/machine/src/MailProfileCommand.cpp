/*
 * Takes the arguments of one command, checks them and stores them as string values under a key of
 * the machine's registry. Parse fills a ProfileOptions and refuses bad input before anything is
 * written, so the registry code below works on values already checked and on absolute paths.
 * GvMachineMailProfile then sets the machine root, checks it and the caller's user id, and writes
 * or deletes each value in turn. The password itself is not read here: the profile gets the path
 * of its file.
 */
#include "machine/MailProfileCommand.h"

#include <unistd.h>

#include <filesystem>

#include "machine/Command.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/MailProfile.h"
#include "win32/Registry.h"

namespace {

// An empty string stands for an option not given. That holds because Parse refuses empty option
// values, and it is what later turns an omitted option into a deleted registry value.
struct ProfileOptions {
  std::string root;
  std::string name;
  std::string server;
  std::string sender;
  std::string user;
  std::string password_file;
  std::string ca_file;
  bool help = false;
};

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as a signed char they would
// be negative and fail the comparison with a space. A tab (0x09) fails, a space (0x20) passes, and
// so does an empty string.
bool Printable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7F) return false;
  }
  return true;
}

bool Parse(const std::vector<std::string>& args, ProfileOptions* o, std::string* error) {
  struct Named {
    const char* option;
    std::string* value;
  } named[] = {{"--root", &o->root},       {"--server", &o->server},         {"--sender", &o->sender},
               {"--user", &o->user},       {"--password-file", &o->password_file}, {"--ca-file", &o->ca_file}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after a help option, so an unknown option beside it is still an error.
      o->help = true;
      continue;
    }
    bool taken = false;
    for (const Named& n : named) {
      std::string option = n.option;
      // The "=" is part of the prefix, so "--username" does not pass for "--user".
      if (arg != option && arg.rfind(option + "=", 0) != 0) continue;
      // A value already stored is never empty, so a non-empty target means a repeat.
      if (!n.value->empty()) {
        *error = option + " given twice";
        return false;
      }
      // A longer match can only be the "=" form: for "--user=bob" the option has 6 characters and
      // the value starts at index 7. "--user=" gives an empty value, refused below.
      if (arg.size() > option.size()) {
        *n.value = arg.substr(option.size() + 1);
      } else if (i + 1 < args.size()) {
        *n.value = args[++i];
      } else {
        *error = option + " needs an argument";
        return false;
      }
      if (n.value->empty()) {
        *error = option + " needs a non-empty argument";
        return false;
      }
      taken = true;
    }
    if (taken) continue;
    if (arg.rfind("-", 0) == 0) {
      *error = "unknown option \"" + arg + "\"";
      return false;
    }
    if (!o->name.empty()) {
      *error = "unexpected argument \"" + arg + "\" (one profile name expected)";
      return false;
    }
    o->name = arg;
  }
  if (o->help) return true;
  std::string key;
  if (o->name.empty()) {
    *error = "no profile name given";
    return false;
  }
  // Only the verdict on the name matters here; the key path is built again when the profile is
  // written.
  if (!GvMailProfileKey(o->name, &key)) {
    *error = "bad profile name \"" + o->name + "\" (at most " + std::to_string(kGvMaxMailProfileName) +
             " characters, no backslash)";
    return false;
  }
  if (o->server.empty() || o->sender.empty()) {
    *error = "--server and --sender are both needed";
    return false;
  }
  if ((o->server.rfind("smtp://", 0) != 0 && o->server.rfind("smtps://", 0) != 0) ||
      o->server.find_first_of(" \t") != std::string::npos || !Printable(o->server)) {
    *error = "bad server \"" + o->server + "\" (smtp://HOST[:PORT] or smtps://HOST[:PORT])";
    return false;
  }
  if (!GvIsMailAddress(o->sender)) {
    *error = "bad sender \"" + o->sender + "\" (a mail address, name@domain)";
    return false;
  }
  // The paths are stored for a later reader, whose working folder may differ, so they are fixed
  // against the current one now: "../ca.pem" given in /root/mail becomes /root/ca.pem. Empty ones
  // stay empty, as not given.
  for (std::string* file : {&o->password_file, &o->ca_file}) {
    if (!file->empty()) *file = std::filesystem::absolute(*file).lexically_normal().string();
  }
  if (!Printable(o->user) || !Printable(o->password_file) || !Printable(o->ca_file)) {
    *error = "a value holds a control character";
    return false;
  }
  // The mail library reads no longer value: it would take the profile for
  // one without it.
  struct Bounded {
    const char* option;
    const std::string& value;
  } bounded[] = {{"--server", o->server},
                 {"--sender", o->sender},
                 {"--user", o->user},
                 {"--password-file", o->password_file},
                 {"--ca-file", o->ca_file}};
  // Measured after the paths were made absolute, so the folder they were completed with counts
  // too.
  for (const Bounded& b : bounded) {
    if (b.value.size() > kGvMaxMailProfileValue) {
      *error = std::string(b.option) + " is " + std::to_string(b.value.size()) + " bytes long; a profile value " +
               "holds at most " + std::to_string(kGvMaxMailProfileValue) + " bytes";
      return false;
    }
  }
  if (!o->password_file.empty() && o->user.empty()) {
    *error = "--password-file needs --user";
    return false;
  }
  return true;
}

}  // namespace

const char* GvMailProfileUsage() {
  return "usage: gvmachine mail-profile NAME --server URL --sender ADDRESS [--user NAME]\n"
         "                             [--password-file FILE] [--ca-file FILE] [--root DIR]\n"
         "  makes (or replaces) the mail profile NAME that mailsetup names for the policy service\n"
         "  --server URL          the mail server, smtp://HOST[:PORT] or smtps://HOST[:PORT]\n"
         "  --sender ADDRESS      the sender of alert mail\n"
         "  --user NAME           log on to the server as NAME (only over TLS)\n"
         "  --password-file FILE  the password, first line of a file root owns, mode 0600\n"
         "  --ca-file FILE        the certificates to trust for the server's TLS\n"
         "  --root DIR            the machine root (default $GRAVONEL_MACHINE or /var/lib/gravonel)\n";
}

int GvMachineMailProfile(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ProfileOptions o;
  std::string error;
  if (!Parse(args, &o, &error)) {
    err << "gvmachine mail-profile: " << error << "\n" << GvMailProfileUsage();
    return kGvExitUsage;
  }
  if (o.help) {
    out << GvMailProfileUsage();
    return kGvExitOk;
  }
  // Set before the check that follows, which takes no path of its own.
  if (!o.root.empty()) GvSetMachineRoot(std::filesystem::absolute(o.root));
  if (!GvCheckMachineRoot(&error)) {
    err << "gvmachine mail-profile: " << error << "\n";
    return kGvExitFailed;
  }
  if (geteuid() != 0) {
    err << "gvmachine mail-profile: must run as root (the machine's registry belongs to root)\n";
    return kGvExitFailed;
  }
  std::string path;
  GvMailProfileKey(o.name, &path);
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so replacing a profile keeps values not
  // listed below.
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  struct Value {
    const char* name;
    const std::string& text;
  } values[] = {{"ServerUrl", o.server}, {"Sender", o.sender},          {"User", o.user},
                {"PasswordFile", o.password_file}, {"CaFile", o.ca_file}};
  // A value not given goes, so no log-on of an earlier profile of that
  // name stays behind (an address book set by hand is kept).
  for (const Value& v : values) {
    // The first error ends the work and stays in rc for the report.
    if (rc != ERROR_SUCCESS) break;
    if (v.text.empty()) {
      LONG gone = RegDeleteValueA(key, v.name);
      // A value that was not there is as good as deleted; any other result, success included,
      // becomes rc.
      if (gone != ERROR_FILE_NOT_FOUND) rc = gone;
      continue;
    }
    // A REG_SZ size counts the terminating NUL: "bob" is written as 4 bytes.
    rc = RegSetValueExA(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                        static_cast<DWORD>(v.text.size() + 1));
  }
  if (key) RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    const char* text = GvWin32ErrorText(static_cast<DWORD>(rc));
    err << "gvmachine mail-profile: cannot write HKLM\\" << path << ": " << (text ? text : "error") << "\n";
    return kGvExitFailed;
  }
  // The name is cut from the key path, past the parent key and one backslash.
  out << "gvmachine mail-profile: profile \"" << path.substr(std::string(kGvMailProfilesKey).size() + 1)
      << "\" sends through " << o.server << " as " << o.sender << "\n";
  return kGvExitOk;
}
