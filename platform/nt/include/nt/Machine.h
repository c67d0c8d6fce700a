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

// True when the machine root holds a machine (a folder with the registry
// hive registry/HKLM.reg). False with *why saying which folder is no
// machine and why, where the root came from ($GRAVONEL_MACHINE, its
// default, or set by the program) and how to make one.
bool GvCheckMachineRoot(std::string* why);

// For the start of a program that works on a machine: when
// GvCheckMachineRoot fails, prints "<program>: <why>" and a line break to
// standard error and ends the process with exit code 1.
void GvRequireMachineRoot(const char* program);

// Sets the machine root of this process and exports it as $GRAVONEL_MACHINE
// so that child processes see the same machine.
void GvSetMachineRoot(const std::filesystem::path& root);
