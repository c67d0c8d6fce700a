// Machine-scope data protection: values made with the machine key open only
// with that key, unchanged, with the same entropy; a damaged, cut or foreign
// value, a key that is missing or not private, and user scope are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "MachineFixture.h"
#include "win32/DataProtection.h"
#include "win32/Error.h"

namespace {

class DataProtectionTest : public MachineTest {
 protected:
  // The base fixture has to run first, because the key goes into the machine root that Root()
  // names. GTEST_SKIP returns from SetUp at once, so without root no key is written and the test
  // body does not run.
  void SetUp() override {
    MachineTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the machine key must belong to root, so only root can make one";
    WriteKey(std::string(32, '\x5a'));
  }

  // Replaces the key file, so a test can call it again to swap the key under values already made.
  // The mode is set with chmod after the write, so the process's umask has no say in it and the
  // default is exactly 0600.
  void WriteKey(const std::string& bytes, mode_t mode = 0600) {
    std::string path = Root() + "/secrets/machine.key";
    WriteWholeFile(path, bytes);
    chmod(path.c_str(), mode);
  }

  // Protects text (with entropy when given) and returns the value.
  std::string Protect(const std::string& text, const std::string* entropy = nullptr) {
    // The blob's pointer is not const, hence the casts. The length is carried apart from the
    // bytes, so text with zero bytes inside goes through whole.
    DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    DATA_BLOB extra{0, nullptr};
    if (entropy) extra = {static_cast<DWORD>(entropy->size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy->data()))};
    DATA_BLOB out{0, nullptr};
    EXPECT_TRUE(CryptProtectData(&in, "mail", entropy ? &extra : nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
        << GetLastError();
    // The result is copied by its length before LocalFree gives the buffer back. The value is
    // binary, so it cannot be treated as a terminated string.
    std::string value(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return value;
  }

  // Opens value; returns the last error (0 on success) and the text.
  DWORD Unprotect(const std::string& value, std::string* text, const std::string* entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))};
    DATA_BLOB extra{0, nullptr};
    if (entropy) extra = {static_cast<DWORD>(entropy->size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy->data()))};
    // The blob starts out with a made-up length and pointer, so a failing call must clear both
    // itself. Had they started at zero, the two checks below would pass without the call doing
    // anything.
    DATA_BLOB out{7, reinterpret_cast<BYTE*>(1)};
    if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, 0, &out)) {
      EXPECT_EQ(out.pbData, nullptr);
      EXPECT_EQ(out.cbData, 0u);
      return GetLastError();
    }
    *text = std::string(reinterpret_cast<char*>(out.pbData), out.cbData);
    // This reads one byte past cbData: the terminator is in the buffer but is not counted in the
    // length.
    EXPECT_EQ(out.pbData[out.cbData], 0) << "the text is followed by a zero byte";
    LocalFree(out.pbData);
    return 0;
  }
};

TEST_F(DataProtectionTest, AValueOpensToTheSameBytesAndNeverHoldsThemInTheClear) {
  // The texts cover an ordinary one, an empty one, one with a zero byte and 0xff inside (four
  // bytes by explicit length), and a longer run of a single letter.
  for (const std::string& text : {std::string("s3cret-Pa55"), std::string(), std::string("a\0b\xff", 4),
                                  std::string(80, 'p')}) {
    std::string value = Protect(text);
    // The overhead is the same for every length, with no rounding up: the empty text gives a value
    // of exactly kGvProtectOverheadBytes, the 80-byte one that plus 80.
    EXPECT_EQ(value.size(), text.size() + kGvProtectOverheadBytes);
    EXPECT_TRUE(GvIsProtectedData(value.data(), value.size()));
    // An empty text is left out because find() reports it at position 0 of any string.
    if (text.size() > 3) {
      EXPECT_EQ(value.find(text), std::string::npos);
    }
    std::string back;
    EXPECT_EQ(Unprotect(value, &back), 0u);
    EXPECT_EQ(back, text);
    // A fresh nonce each time: the same text never gives the same value.
    EXPECT_NE(Protect(text), value);
  }
}

TEST_F(DataProtectionTest, ADamagedCutOrForeignValueNeverOpens) {
  const std::string value = Protect("s3cret-Pa55");
  std::string back;
  // One bit is flipped in each byte in turn, so no part of the value may be changed unnoticed,
  // whatever that part holds.
  for (size_t i = 0; i < value.size(); ++i) {
    std::string damaged = value;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    EXPECT_EQ(Unprotect(damaged, &back), ERROR_INVALID_DATA) << "byte " << i;
  }
  EXPECT_EQ(Unprotect(value.substr(0, value.size() - 1), &back), ERROR_INVALID_DATA);
  EXPECT_EQ(Unprotect(value.substr(0, 4), &back), ERROR_INVALID_DATA);
  EXPECT_EQ(Unprotect("s3cret-Pa55 in the clear, as an older setup kept it", &back), ERROR_INVALID_DATA);
  EXPECT_FALSE(GvIsProtectedData("s3cret", 6));

  // The value is tried without entropy, with the wrong entropy and then with the right one. The
  // last call shows that the two refusals came from the entropy and not from a bad value.
  const std::string entropy = "policy";
  const std::string with_entropy = Protect("x", &entropy);
  EXPECT_EQ(Unprotect(with_entropy, &back), ERROR_INVALID_DATA);
  const std::string other = "other";
  EXPECT_EQ(Unprotect(with_entropy, &back, &other), ERROR_INVALID_DATA);
  EXPECT_EQ(Unprotect(with_entropy, &back, &entropy), 0u);
  EXPECT_EQ(back, "x");

  // Another machine's key.
  WriteKey(std::string(32, '\x5b'));
  // The value was made under the 0x5a key and the file now holds 0x5b bytes, so the call has to go
  // by the file as it is now.
  EXPECT_EQ(Unprotect(value, &back), ERROR_INVALID_DATA);
}

TEST_F(DataProtectionTest, AKeyThatIsMissingDamagedOrNotPrivateIsRefused) {
  const std::string value = Protect("s3cret");
  std::string back;
  // The key bytes are the right ones here; only the mode differs, so the refusal is for the mode
  // alone.
  WriteKey(std::string(32, '\x5a'), 0644);
  EXPECT_EQ(Unprotect(value, &back), ERROR_INVALID_DATA);
  // One byte short of the 32 the fixture writes, with the private mode back in place, so only the
  // length is wrong.
  WriteKey(std::string(31, '\x5a'));
  EXPECT_EQ(Unprotect(value, &back), ERROR_INVALID_DATA);
  std::remove((Root() + "/secrets/machine.key").c_str());
  EXPECT_EQ(Unprotect(value, &back), ERROR_FILE_NOT_FOUND);
  // Protecting with no key fails as well: a missing key is reported, not replaced by a new one.
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(const_cast<char*>("x"))};
  DATA_BLOB out{0, nullptr};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DataProtectionTest, OnlyMachineScopeIsOffered) {
  DATA_BLOB in{1, reinterpret_cast<BYTE*>(const_cast<char*>("x"))};
  DATA_BLOB out{0, nullptr};
  // Flags of 0 ask for user scope. Unprotect above passes 0 too and succeeds, so the scope has to
  // be named only when a value is made.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
