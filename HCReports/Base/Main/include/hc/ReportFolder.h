// Report folders and the files made in them, reached so that no path walk
// can be redirected.
//
// The report engine and the policy service run as root and write into
// folders that ordinary users may own (a per-user report folder). A folder
// path is therefore resolved one part at a time from "/" with openat, a
// symbolic link followed only when root (or this process's own user) owns
// it, and a report's files are made, renamed and removed relative to the
// descriptor of the folder so found: a user who swaps a folder of the path
// for a link after one step cannot redirect the next.
//
// Safe across threads, except SetReportFolderHook (set it while no report
// runs).
#pragma once

#include <sys/types.h>

#include <string>

namespace hc {

// Opens folder strFolder, a full host path ("/a/b"). Each part is opened
// below the folder before it (openat, O_PATH | O_NOFOLLOW); empty and "."
// parts are skipped; ".." goes back to the folder the walk came from, never
// above "/"; a symbolic link is followed only when root or this process's
// effective user owns it, its target walked by the same rules (at most 40
// links in all). With bCreate a missing folder is made, mode 0750, of the
// administrators' group (ShareReportFile): reports tell of other users'
// files, so only the administrators (and whoever a folder is granted to) may
// look in.
// Returns a descriptor of the folder (O_PATH, close-on-exec) that the caller
// closes, or -1 with errno: EINVAL for a relative or empty path, ELOOP for a
// link of another user or too many links, ENOTDIR for a part that is not a
// folder, ENOENT for a missing one, else the errno of the failing call.
int OpenReportFolder(const std::string& strFolder, bool bCreate = false);

// Opens folder strFolder as OpenReportFolder does, and then the folder the
// walk ended at itself, so that its mode, owner and access lists can be
// changed on the descriptor (fchmod, fchown, acl_set_fd, or the
// "/proc/self/fd/N" name of it): never by path, which a user who can write
// a folder of the path could point elsewhere after the walk. Returns the
// descriptor (O_RDONLY | O_DIRECTORY, close-on-exec) that the caller
// closes, or -1 with errno as OpenReportFolder (or EACCES when the folder
// cannot be opened for reading).
int OpenReportFolderToChange(const std::string& strFolder, bool bCreate = false);

// Opens the folder of host file path strPath as OpenReportFolder does and
// gives the file's name in that folder in *pstrName. Returns the folder's
// descriptor (the caller closes it), or -1 with errno (EINVAL when the path
// ends in "/", ".", ".." or is not a full path).
int OpenReportParent(const std::string& strPath, std::string* pstrName);

// Opens file pcName of folder iFolder for writing from its start, made with
// mode 0640 when missing and shared with the administrators
// (ShareReportFile) either way. Never through a link, and only a regular file (a
// FIFO would block the engine or take the report); a file that has other
// names too (a hard link) is never emptied or changed: the name is removed
// and made a new file. The descriptor
// (close-on-exec, blocking), else -1 with errno (ELOOP for a link, ENXIO
// for a FIFO nobody reads, EINVAL for another kind of file).
int OpenReportFileAt(int iFolder, const char* pcName);

// Makes a new empty file "<strPrefix><6 random characters>" in folder
// iFolder, exclusively and with mode 0600: an existing file is never
// reused. Gives its name in *pstrName. Returns the descriptor (read-write,
// close-on-exec), or -1 with errno.
int CreateUniqueReportFileAt(int iFolder, const std::string& strPrefix, std::string* pstrName);

// The group that may read reports: the administrators' group
// (HKLM\SECURITY "AdministratorsGroup", root's group when none is named).
gid_t ReportGroup();

// Makes report file fd readable by the administrators and no one else:
// group ReportGroup(), mode 0640 (an access-list entry the folder's default
// list gave it, for a per-user folder's user, stays). 0, or -1 with errno
// (a caller that is not root may fail to set the group).
int ShareReportFile(int fd);

// Opens host file strHost for reading, its folder reached as
// OpenReportFolder reaches it, its last part never a link and only a
// regular file. The descriptor (close-on-exec, blocking), or -1 with errno
// (ELOOP for a link, EINVAL for another kind of file).
int OpenReportFileForReading(const std::string& strHost);

// Removes host file strHost from its folder (unlinkat in the folder's
// descriptor). 0, or -1 with errno.
int RemoveReportFile(const std::string& strHost);

// Renames host file strFrom to strTo (renameat between the descriptors of
// their folders). 0, or -1 with errno.
int RenameReportFile(const std::string& strFrom, const std::string& strTo);

// A test seam: called, when set, with the host path of each folder that
// OpenReportParent or OpenReportFolderToChange has just opened, before
// anything is made or changed in it, so a test can change the folder's path
// at that exact step. Null clears it.
using ReportFolderHook = void (*)(const std::string& strFolder);
void SetReportFolderHook(ReportFolderHook pfHook);

// A test seam: called, when set, with the name (the last part only) of
// each folder the walk has just made, before its group and mode are set.
// Null clears it.
void SetFolderMadeHook(ReportFolderHook pfHook);

}  // namespace hc
