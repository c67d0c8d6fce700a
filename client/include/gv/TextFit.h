// TextFit: whether a text a user gives fits the fixed record field it is
// stored in. The quota records keep their texts in fixed fields and their
// setters cut a longer text; for the texts below a cut would change what
// is enforced, what runs or where something lands (a quota on another
// folder, another owner's entry, another command, another folder or
// address). Every place that makes or changes a quota therefore asks here
// first and refuses a text that does not fit, with the text returned here,
// and changes nothing. Plain functions; safe across threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gv {

class GravonelDbRec;

// The fixed texts a user fills in a quota record.
enum class UserText {
  kFileOwner,      // the owner of an owner entry
  kMessage,        // a threshold's message (event log and pop-up)
  kCommand,        // a threshold's command
  kEventComputer,  // the computer whose event log gets the message
  kReportFolder,   // a threshold's report folder (mail line 1)
  kMailTo,         // the To list (mail line 2)
  kMailSubject,    // the subject (mail line 3)
  kMailCc,         // the CC list (mail line 4)
};

// The most bytes a text of that field holds (its size less the
// terminator).
size_t TextBound(UserText field);

// Empty when text fits its field; else the refusal, such as "The command
// is too long: a threshold's command holds at most 1023 characters." A
// text is counted in bytes of UTF-8; when it holds characters outside ASCII
// the refusal says that each of them takes two to four.
std::string TextTooLong(UserText field, std::string_view text);

// The most bytes of a quota's object name: the volume's device name and
// the path after it.
size_t ObjectNameBound();

// Empty when the object name device + path fits its field (and device the
// device-name field); else the refusal, such as "The path is too long: a
// quota's object name holds at most 99 characters with the volume's device
// name (\Device\Harddisk0\Partition1, 28 characters), so at most 71 for
// the path."
std::string ObjectNameTooLong(std::string_view device, std::string_view path);

// For a record that comes whole from a client: the refusal of the first
// user-filled text (object name, device name, owner, and each threshold's
// message, command, event computer and mail lines 1-4) that is not closed
// inside its field, that is a text that did not fit; empty when every one
// is closed. Read-only: the record is not changed.
std::string RecordTextOverflow(const GravonelDbRec& record);

}  // namespace gv
