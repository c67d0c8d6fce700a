// "gvmachine start", "stop" and "status": the machine's kernel process.
// start boots the kernel (machine/Kernel.h), mounts every volume through
// the FUSE front, opens the device socket, starts the automatic services and
// returns once all of it is up, leaving a daemon behind (or serving in the
// foreground with --foreground); a mount left behind by a killed daemon is
// detached first. stop asks the daemon to end (services, the filter's
// shutdown, unmounts) and waits for it; status says what runs. The daemon
// holds an exclusive lock on the machine's private run/lock/gvmachine (no
// other account can open it) for its whole life, so a killed daemon never
// looks alive and no user can make a dead one look alive; its pid is in
// run/gvmachine.pid for all to read. start refuses a machine hive that is
// damaged, naming it and what is wrong. Not safe across threads.
#pragma once

#include <ostream>
#include <string>
#include <vector>

int GvMachineStart(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int GvMachineStop(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int GvMachineStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Detaches every FUSE mount left on a configured volume's mount point by a
// daemon that is gone (its connection aborted first). Returns how many.
int GvCleanStaleMounts(std::ostream& log);
