/*
 * Empties and closes the fixed-width lines of a mail record and zeroes a new AutoMailInfo.
 */
#include "gv/MailInfo.h"

#include <cstring>

#include "FieldText.h"

namespace gv {

MailInfo::MailInfo() {
  _ucReserved = 0;
  Clear();
}

void MailInfo::Clear() {
  // One memset covers the lines, so _pcFileToMail must sit at offset 0 with the others between it
  // and _ucReserved. That byte is left alone, hence the constructor sets it.
  std::memset(_pcFileToMail, 0, offsetof(MailInfo, _ucReserved));
  _uiNumberOfUsers = 0;
  _uiNumberOfCC = 0;
}

int32_t MailInfo::TerminateTexts() {
  bool open = false;
  for (char* line : {_pcFileToMail, _pcUserToMail, _pcSubject, _pcCCToMail, _pcLine5})
    open |= field::Terminate(line, kLineSize);
  return open ? 1 : 0;
}

AutoMailInfo::AutoMailInfo() {
  std::memset(_pcOwnerName, 0, sizeof _pcOwnerName);
  _ucFlag = 0;
  std::memset(_aucPadding, 0, sizeof _aucPadding);
}

}  // namespace gv
