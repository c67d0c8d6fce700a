/*
 * Tells whether a text fits its fixed-width record field and, if not, composes the sentence that
 * refuses it. An empty string means that the text fits, so callers test the result with empty().
 * TextTooLong and ObjectNameTooLong judge a text before it is stored, while RecordTextOverflow
 * inspects a filled record and reuses both for its wording. Bounds come from the record classes'
 * own size constants, so checks and sentences follow a changed width.
 */
#include "gv/TextFit.h"

#include <cstring>

#include "gv/GravonelDbRec.h"

namespace gv {

namespace {

// One row supplies both halves of a refusal, as in "The command is too long: a threshold's command
// holds at most ...".
struct TextField {
  UserText field;
  size_t size;        // the field's bytes, terminator included
  const char* what;   // "The command"
  const char* whose;  // "a threshold's command"
};

constexpr TextField kFields[] = {
    {UserText::kFileOwner, GravonelBaseDbRec::kFileOwnerSize, "The owner name", "a quota's owner name"},
    {UserText::kMessage, GravonelActionRec::kMessageSize, "The message", "a threshold's message"},
    {UserText::kCommand, GravonelActionRec::kPolicySize, "The command", "a threshold's command"},
    {UserText::kEventComputer, GravonelActionRec::kServerNameSize, "The computer name",
     "the computer whose event log gets a threshold's message"},
    {UserText::kReportFolder, MailInfo::kLineSize, "The report folder", "a threshold's report folder"},
    {UserText::kMailTo, MailInfo::kLineSize, "The To list", "a threshold's To list"},
    {UserText::kMailSubject, MailInfo::kLineSize, "The subject", "a threshold's mail subject"},
    {UserText::kMailCc, MailInfo::kLineSize, "The CC list", "a threshold's CC list"},
};

const TextField& FieldOf(UserText field) {
  for (const TextField& f : kFields) {
    if (f.field == field) return f;
  }
  // A value without a row gets the owner name's bound and wording, so a new UserText needs an
  // entry in kFields.
  return kFields[0];
}

bool HasNonAscii(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and the
  // comparison would never hold.
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

// The bounds count bytes, so this note explains why a text can be refused although it shows fewer
// characters than the limit named.
std::string NonAsciiNote(std::string_view text) {
  return HasNonAscii(text) ? " A character outside ASCII takes two to four of them." : "";
}

// The text of a field of width bytes, and whether it is closed inside it.
bool Closed(const char* field, size_t width) { return std::memchr(field, '\0', width) != nullptr; }

}  // namespace

size_t TextBound(UserText field) { return FieldOf(field).size - 1; }

std::string TextTooLong(UserText field, std::string_view text) {
  const TextField& f = FieldOf(field);
  // The table's size includes the terminator, so a text of size - 1 bytes still fits and one of
  // size bytes does not.
  if (text.size() < f.size) return {};
  return std::string(f.what) + " is too long: " + f.whose + " holds at most " + std::to_string(f.size - 1) +
         " characters." + NonAsciiNote(text);
}

size_t ObjectNameBound() { return GravonelBaseDbRec::kObjectNameSize - 1; }

std::string ObjectNameTooLong(std::string_view device, std::string_view path) {
  const size_t bound = ObjectNameBound();
  // Applies the same two limits as the two-argument SetObjectName: the device must fit its own
  // field, and device plus path must fit the object name.
  if (device.size() < GravonelBaseDbRec::kDeviceNameSize && device.size() + path.size() <= bound) return {};
  std::string text = "The path is too long: a quota's object name holds at most " + std::to_string(bound) +
                     " characters with the volume's device name";
  // The upper test keeps bound - device.size() from wrapping below zero. With a bound of 100 and a
  // device name of 20, the sentence offers 80 for the path.
  if (!device.empty() && device.size() < bound) {
    text += " (" + std::string(device) + ", " + std::to_string(device.size()) + " characters), so at most " +
            std::to_string(bound - device.size()) + " for the path.";
  } else {
    text += ".";
  }
  std::string whole(device);
  whole += path;
  return text + NonAsciiNote(whole);
}

// Must run before TerminateTexts, which closes the fields and so removes the sign looked for here.
// The first overflow found is returned: object and device name, then owner, then the actions in
// order.
std::string RecordTextOverflow(const GravonelDbRec& record) {
  // A text that fills its field to the last byte is longer than the field
  // holds: the refusal names the field's bound.
  const std::string too_long_for_field(GravonelBaseDbRec::kObjectNameSize, 'x');
  if (!Closed(record._acDeviceName, sizeof record._acDeviceName) ||
      !Closed(record._acObjectName, sizeof record._acObjectName)) {
    std::string_view device(record._acDeviceName, strnlen(record._acDeviceName, sizeof record._acDeviceName));
    // A device name without an end cannot be quoted, so it is emptied and the sentence leaves out
    // the part in brackets.
    if (device.size() >= sizeof record._acDeviceName) device = {};
    // The true length of the path is unknown, so a filler one byte over the bound makes the
    // refusal certain. Being ASCII, it does not bring in the note on wider characters.
    return ObjectNameTooLong(device, too_long_for_field);
  }
  auto check = [](UserText field, const char* text, size_t width) -> std::string {
    if (Closed(text, width)) return {};
    // The view spans the full width, which must equal the size in kFields; were the table's size
    // larger, TextTooLong would return an empty string and the overflow would pass unnoticed.
    return TextTooLong(field, std::string_view(text, width));
  };
  if (std::string why = check(UserText::kFileOwner, record._acFileOwner, sizeof record._acFileOwner); !why.empty())
    return why;
  for (const GravonelActionRec& action : record._aclActions) {
    const MailInfo& mail = action._clMailInfo;
    // Pairs each field with the UserText that names it, so one loop can check the action's texts
    // and those of its mail record alike.
    const struct {
      UserText field;
      const char* text;
      size_t width;
    } texts[] = {
        {UserText::kMessage, action._acMessage, sizeof action._acMessage},
        {UserText::kCommand, action._acPolicyToExecute, sizeof action._acPolicyToExecute},
        {UserText::kEventComputer, action._acServerName, sizeof action._acServerName},
        {UserText::kReportFolder, mail._pcFileToMail, sizeof mail._pcFileToMail},
        {UserText::kMailTo, mail._pcUserToMail, sizeof mail._pcUserToMail},
        {UserText::kMailSubject, mail._pcSubject, sizeof mail._pcSubject},
        {UserText::kMailCc, mail._pcCCToMail, sizeof mail._pcCCToMail},
    };
    for (const auto& t : texts) {
      if (std::string why = check(t.field, t.text, t.width); !why.empty()) return why;
    }
  }
  return {};
}

}  // namespace gv
