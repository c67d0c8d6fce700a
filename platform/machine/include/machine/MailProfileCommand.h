// "gvmachine mail-profile": makes or replaces a mail profile of the machine
// (HKLM\SYSTEM\Mail\Profiles\<name>, see win32/MailProfile.h), the mail
// server and sender the policy service's alert mail goes through. Not safe
// across threads (it may set the process's machine root).
#pragma once

#include <ostream>
#include <string>
#include <vector>

// The usage text of "gvmachine mail-profile".
const char* GvMailProfileUsage();

// Runs "gvmachine mail-profile NAME --server URL --sender ADDRESS [--user
// NAME] [--password-file FILE] [--ca-file FILE] [--root DIR]". Returns the
// exit code (machine/Command.h): every value is checked before anything is
// written; the values not given are removed from an existing profile.
int GvMachineMailProfile(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
