// The machine root: the one folder that holds a machine (registry, event log,
// volumes' backing folders, sockets, the \SystemRoot tree). Taken from
// $GRAVONEL_MACHINE, default /var/lib/gravonel; a process may set it for
// itself (tests do). Safe across threads.
#pragma once

#include <filesystem>
#include <string>

// The machine root as an absolute path.
std::filesystem::path GvMachineRoot();

// A path below the machine root ("run/pipe", "registry/HKLM.reg").
std::filesystem::path GvMachinePath(const std::string& relative);

// Sets the machine root of this process and exports it as $GRAVONEL_MACHINE
// so that child processes see the same machine.
void GvSetMachineRoot(const std::filesystem::path& root);
