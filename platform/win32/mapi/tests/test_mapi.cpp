// The mail library loaded as its callers load it, sending through a profile
// in a private machine's registry to the project's receiver on loopback and
// to a real SMTP server (aiosmtpd) that refuses over-long lines as others do.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "gvtest/SmtpReceiver.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "win32/Mapi.h"
#include "win32/Registry.h"

// A registry read that fails as a hive read can (the hive became damaged,
// the key was deleted meanwhile): while g_failing_value names a value, every
// query of that value fails with g_failing_error; other reads go to the
// registry. The mail library's calls come here, as the program's own
// definition goes before the registry library's.
std::atomic<const char*> g_failing_value{nullptr};
std::atomic<LONG> g_failing_error{ERROR_SUCCESS};

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  using Real = LONG (*)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_Z16RegQueryValueExAP8GvRegKeyPKcPjS3_PhS3_"));
  const char* failing = g_failing_value.load();
  if (failing && valueName && std::strcmp(valueName, failing) == 0) return g_failing_error.load();
  if (!real) return ERROR_INVALID_FUNCTION;
  return real(key, valueName, reserved, type, data, size);
}

namespace {

struct MapiLib {
  void* handle = nullptr;
  LPMAPILOGON logon = nullptr;
  LPMAPILOGOFF logoff = nullptr;
  LPMAPISENDMAIL send = nullptr;
  LPMAPIRESOLVENAME resolve = nullptr;
  LPMAPIADDRESS address = nullptr;
  LPMAPIFREEBUFFER freebuf = nullptr;

  MapiLib() {
    // Beside the test program, as the system's programs find it; the
    // sanitizer runtime hides the caller's run path from dlopen.
    std::string path =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / kMapiLibraryName).string();
    handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) return;
    logon = reinterpret_cast<LPMAPILOGON>(dlsym(handle, "MAPILogon"));
    logoff = reinterpret_cast<LPMAPILOGOFF>(dlsym(handle, "MAPILogoff"));
    send = reinterpret_cast<LPMAPISENDMAIL>(dlsym(handle, "MAPISendMail"));
    resolve = reinterpret_cast<LPMAPIRESOLVENAME>(dlsym(handle, "MAPIResolveName"));
    address = reinterpret_cast<LPMAPIADDRESS>(dlsym(handle, "MAPIAddress"));
    freebuf = reinterpret_cast<LPMAPIFREEBUFFER>(dlsym(handle, "MAPIFreeBuffer"));
  }
  ~MapiLib() {
    if (handle) dlclose(handle);
  }
};

std::string gvtest_base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void WriteFile(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

void SetText(HKEY key, const char* name, const std::string& value) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
}

class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(tmp_.path());
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
    ASSERT_TRUE(lib_.logon && lib_.logoff && lib_.send && lib_.resolve && lib_.address && lib_.freebuf);
    WriteFile(tmp_ / "book", "# test book\nAlice = alice@example.test\nBob Jones = bob@example.test\n"
                             "Carol = carol@example.test\nTwin = twin1@example.test\n"
                             "Twin = twin2@example.test\nbroken = not an address\n");
    MakeProfile("Reports", receiver_.url(), "");
  }

  void MakeProfile(const std::string& name, const std::string& url, const std::string& passwordFile) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\Mail\\Profiles\\" + name).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetText(key, "ServerUrl", url);
    SetText(key, "Sender", "quota@example.test");
    SetText(key, "AddressBook", (tmp_ / "book").string());
    if (!passwordFile.empty()) {
      SetText(key, "User", "quota");
      SetText(key, "PasswordFile", passwordFile);
    }
    RegCloseKey(key);
  }

  LHANDLE Logon(const char* profile = "Reports") {
    LHANDLE h = 0;
    EXPECT_EQ(lib_.logon(0, const_cast<char*>(profile), nullptr, 0, 0, &h), SUCCESS_SUCCESS);
    return h;
  }

  gvtest::TempDir tmp_{"mapi"};
  gvtest::SmtpReceiver receiver_;
  MapiLib lib_;
};

TEST_F(MapiTest, LogonNeedsAUsableProfile) {
  LHANDLE h = 7;
  EXPECT_EQ(lib_.logon(0, const_cast<char*>("Nobody"), nullptr, 0, 0, &h), MAPI_E_LOGIN_FAILURE);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(lib_.logon(0, const_cast<char*>("..\\Reports"), nullptr, 0, 0, &h), MAPI_E_LOGIN_FAILURE);
  MakeProfile("Web", "http://127.0.0.1:1", "");
  EXPECT_EQ(lib_.logon(0, const_cast<char*>("Web"), nullptr, 0, 0, &h), MAPI_E_LOGIN_FAILURE);

  h = Logon();
  EXPECT_NE(h, 0u);
  EXPECT_EQ(lib_.logoff(h, 0, 0, 0), SUCCESS_SUCCESS);
  EXPECT_EQ(lib_.logoff(h, 0, 0, 0), MAPI_E_INVALID_SESSION);
}

// A profile value the library cannot take whole, or one holding a control
// character, refuses the profile with why, where it would otherwise log on
// without it or send it to the server as written.
TEST_F(MapiTest, AProfileValueTooLongOrWithAControlCharacterRefusesTheLogon) {
  auto last_error = reinterpret_cast<LPGVMAPILASTERROR>(dlsym(lib_.handle, "GvMapiLastError"));
  ASSERT_NE(last_error, nullptr);
  struct Case {
    const char* value;
    std::string text;
    const char* why;  // nullptr: the logon succeeds
  } cases[] = {
      {"User", "quota\r\nRCPT TO:<x@example.test>", "profile Odd: User holds a control character"},
      {"User", std::string(1023, 'u'), "profile Odd: User is longer than 1022 bytes"},
      {"User", std::string(1022, 'u'), nullptr},
      {"CaFile", "/" + std::string(1022, 'c'), "profile Odd: CaFile is longer than 1022 bytes"},
      {"ServerUrl", receiver_.url() + "\x01", "profile Odd: ServerUrl holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.text.substr(0, 20));
    MakeProfile("Odd", receiver_.url(), "");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Mail\\Profiles\\Odd", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    SetText(key, c.value, c.text);
    RegCloseKey(key);
    LHANDLE h = 0;
    ULONG rc = lib_.logon(0, const_cast<char*>("Odd"), nullptr, 0, 0, &h);
    if (c.why == nullptr) {
      EXPECT_EQ(rc, SUCCESS_SUCCESS) << last_error();
      lib_.logoff(h, 0, 0, 0);
    } else {
      EXPECT_EQ(rc, MAPI_E_LOGIN_FAILURE);
      EXPECT_STREQ(last_error(), c.why);
    }
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Mail\\Profiles\\Odd");
  }
}

// A profile value stored as another type than text is damaged: the logon
// is refused naming it, never made as if the value were absent (a CaFile
// read as absent would trust the system's whole certificate store).
TEST_F(MapiTest, AProfileValueOfAnotherTypeThanTextRefusesTheLogonNamingIt) {
  auto last_error = reinterpret_cast<LPGVMAPILASTERROR>(dlsym(lib_.handle, "GvMapiLastError"));
  ASSERT_NE(last_error, nullptr);
  const std::string path = "/etc/ssl/certs/none.pem";
  const DWORD number = 1;
  struct Case {
    const char* value;
    DWORD type;
    const BYTE* data;
    DWORD size;
  } cases[] = {
      {"CaFile", REG_BINARY, reinterpret_cast<const BYTE*>(path.c_str()), static_cast<DWORD>(path.size() + 1)},
      {"CaFile", REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number},
      {"CaFile", REG_MULTI_SZ, reinterpret_cast<const BYTE*>("a\0\0"), 4},
      {"PasswordFile", REG_BINARY, reinterpret_cast<const BYTE*>(path.c_str()), static_cast<DWORD>(path.size() + 1)},
      {"User", REG_BINARY, reinterpret_cast<const BYTE*>("quota"), 6},
      {"AddressBook", REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " type " + std::to_string(c.type));
    MakeProfile("Odd", receiver_.url(), "");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Mail\\Profiles\\Odd", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, c.value, 0, c.type, c.data, c.size), ERROR_SUCCESS);
    RegCloseKey(key);
    LHANDLE h = 0;
    EXPECT_EQ(lib_.logon(0, const_cast<char*>("Odd"), nullptr, 0, 0, &h), MAPI_E_LOGIN_FAILURE);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(std::string(last_error()),
              "profile Odd: " + std::string(c.value) + " is damaged: stored as type " + std::to_string(c.type) +
                  ", not as text");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Mail\\Profiles\\Odd");
  }
  // The same profile with the value absent logs on.
  MakeProfile("Odd", receiver_.url(), "");
  LHANDLE h = 0;
  EXPECT_EQ(lib_.logon(0, const_cast<char*>("Odd"), nullptr, 0, 0, &h), SUCCESS_SUCCESS) << last_error();
  lib_.logoff(h, 0, 0, 0);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Mail\\Profiles\\Odd");
}

// A profile value whose read fails (not for being absent) refuses the
// logon naming the value and the error, never as if the value were absent:
// an absent CaFile would make the logon trust the system's certificates.
TEST_F(MapiTest, AProfileValueThatCannotBeReadRefusesTheLogonNamingIt) {
  auto last_error = reinterpret_cast<LPGVMAPILASTERROR>(dlsym(lib_.handle, "GvMapiLastError"));
  ASSERT_NE(last_error, nullptr);
  struct Case {
    const char* value;
    LONG error;
  } cases[] = {
      {"CaFile", ERROR_BADDB},
      {"CaFile", ERROR_KEY_DELETED},
      {"PasswordFile", ERROR_ACCESS_DENIED},
  };
  MakeProfile("Odd", receiver_.url(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + std::to_string(c.error));
    g_failing_error = c.error;
    g_failing_value = c.value;
    LHANDLE h = 0;
    ULONG rc = lib_.logon(0, const_cast<char*>("Odd"), nullptr, 0, 0, &h);
    g_failing_value = nullptr;
    EXPECT_EQ(rc, MAPI_E_LOGIN_FAILURE);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(std::string(last_error()),
              "profile Odd: " + std::string(c.value) + " cannot be read (" + std::to_string(c.error) + ")");
  }
  // Read as it is (CaFile absent), the same profile logs on.
  LHANDLE h = 0;
  EXPECT_EQ(lib_.logon(0, const_cast<char*>("Odd"), nullptr, 0, 0, &h), SUCCESS_SUCCESS) << last_error();
  lib_.logoff(h, 0, 0, 0);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Mail\\Profiles\\Odd");
}

TEST_F(MapiTest, PasswordFileMustBePrivateToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the password file";
  WriteFile(tmp_ / "pw-open", "secret\n", 0644);
  WriteFile(tmp_ / "pw-private", "secret\n", 0600);
  MakeProfile("Open", receiver_.url(), (tmp_ / "pw-open").string());
  MakeProfile("Private", receiver_.url(), (tmp_ / "pw-private").string());
  LHANDLE h = 0;
  EXPECT_EQ(lib_.logon(0, const_cast<char*>("Open"), nullptr, 0, 0, &h), MAPI_E_LOGIN_FAILURE);
  EXPECT_EQ(lib_.logon(0, const_cast<char*>("Private"), nullptr, 0, 0, &h), SUCCESS_SUCCESS);
  lib_.logoff(h, 0, 0, 0);
}

TEST_F(MapiTest, ResolveNames) {
  LHANDLE h = Logon();
  struct Case {
    const char* name;
    ULONG rc;
    const char* address;
  } cases[] = {
      {"Alice", SUCCESS_SUCCESS, "SMTP:alice@example.test"},
      {"  bob jones ", SUCCESS_SUCCESS, "SMTP:bob@example.test"},
      {"dave@example.test", SUCCESS_SUCCESS, "SMTP:dave@example.test"},
      {"Twin", MAPI_E_AMBIGUOUS_RECIPIENT, nullptr},
      {"Nobody", MAPI_E_UNKNOWN_RECIPIENT, nullptr},
      {"broken", MAPI_E_UNKNOWN_RECIPIENT, nullptr},
      {"evil@example.test>\r\nRCPT TO:<x@y", MAPI_E_UNKNOWN_RECIPIENT, nullptr},
      {"", MAPI_E_UNKNOWN_RECIPIENT, nullptr},
  };
  for (const Case& c : cases) {
    MapiRecipDesc* r = nullptr;
    EXPECT_EQ(lib_.resolve(h, 0, const_cast<char*>(c.name), 0, 0, &r), c.rc) << c.name;
    if (c.address) {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->lpszAddress, c.address);
      EXPECT_EQ(r->ulRecipClass, MAPI_TO);
      EXPECT_EQ(r->ulEIDSize, strlen(c.address) + 1);
    } else {
      EXPECT_EQ(r, nullptr);
    }
    lib_.freebuf(r);
  }
  MapiRecipDesc* r = nullptr;
  EXPECT_EQ(lib_.resolve(h + 100, 0, const_cast<char*>("Alice"), 0, 0, &r), MAPI_E_INVALID_SESSION);
  lib_.logoff(h, 0, 0, 0);
}

TEST_F(MapiTest, SendsToAndCcWithAnAttachment) {
  LHANDLE h = Logon();
  std::string report = "line one\r\nline two\r\n.starts with a dot\r\n";
  WriteFile(tmp_ / "report.rpt", report);
  // The system hands paths over with backslashes.
  std::string ntPath = (tmp_ / "report.rpt").string();
  for (char& c : ntPath) if (c == '/') c = '\\';

  MapiRecipDesc recips[3] = {};
  recips[0] = {0, MAPI_TO, const_cast<char*>("Alice"), nullptr, 0, nullptr};
  recips[1] = {0, MAPI_TO, const_cast<char*>("Bob Jones"), const_cast<char*>("SMTP:bob@example.test"), 0, nullptr};
  recips[2] = {0, MAPI_CC, const_cast<char*>("carol@example.test"), nullptr, 0, nullptr};
  MapiFileDesc file = {0, 0, static_cast<ULONG>(-1), ntPath.data(), nullptr, nullptr};
  MapiMessage msg = {};
  msg.lpszSubject = const_cast<char*>("Quota report\r\nBcc: intruder@example.test");
  msg.nRecipCount = 3;
  msg.lpRecips = recips;
  msg.nFileCount = 1;
  msg.lpFiles = &file;
  ASSERT_EQ(lib_.send(h, 0, &msg, 0, 0), SUCCESS_SUCCESS);

  auto got = receiver_.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "quota@example.test");
  EXPECT_EQ(got[0].recipients,
            (std::vector<std::string>{"alice@example.test", "bob@example.test", "carol@example.test"}));
  const std::string& data = got[0].data;
  EXPECT_NE(data.find("To: \"Alice\" <alice@example.test>,\r\n \"Bob Jones\" <bob@example.test>\r\n"),
            std::string::npos) << data;
  EXPECT_NE(data.find("Cc: \"Carol\" <carol@example.test>\r\n"), std::string::npos);
  EXPECT_NE(data.find("Subject: Quota report  Bcc: intruder@example.test\r\n"), std::string::npos);
  EXPECT_EQ(data.find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(data.find("filename=\"report.rpt\""), std::string::npos);
  EXPECT_NE(data.find(gvtest_base64(report)), std::string::npos);
  lib_.logoff(h, 0, 0, 0);
}

TEST_F(MapiTest, SendFailures) {
  LHANDLE h = Logon();
  MapiRecipDesc to = {0, MAPI_TO, const_cast<char*>("Alice"), nullptr, 0, nullptr};
  MapiMessage msg = {};
  msg.lpszSubject = const_cast<char*>("s");
  EXPECT_EQ(lib_.send(h, 0, &msg, 0, 0), MAPI_E_INVALID_RECIPS);
  msg.nRecipCount = 1;
  msg.lpRecips = &to;
  EXPECT_EQ(lib_.send(0, 0, &msg, 0, 0), MAPI_E_INVALID_SESSION);

  MapiRecipDesc unknown = {0, MAPI_TO, const_cast<char*>("Nobody"), nullptr, 0, nullptr};
  msg.lpRecips = &unknown;
  EXPECT_EQ(lib_.send(h, 0, &msg, 0, 0), MAPI_E_UNKNOWN_RECIPIENT);

  MapiRecipDesc badClass = {0, 9, const_cast<char*>("Alice"), nullptr, 0, nullptr};
  msg.lpRecips = &badClass;
  EXPECT_EQ(lib_.send(h, 0, &msg, 0, 0), MAPI_E_BAD_RECIPTYPE);

  msg.lpRecips = &to;
  std::string missing = (tmp_ / "no-such-file").string();
  MapiFileDesc file = {0, 0, static_cast<ULONG>(-1), missing.data(), nullptr, nullptr};
  msg.nFileCount = 1;
  msg.lpFiles = &file;
  EXPECT_EQ(lib_.send(h, 0, &msg, 0, 0), MAPI_E_ATTACHMENT_NOT_FOUND);
  msg.nFileCount = 0;

  receiver_.refuse("alice@example.test");
  EXPECT_EQ(lib_.send(h, 0, &msg, 0, 0), MAPI_E_FAILURE);
  EXPECT_TRUE(receiver_.messages().empty());

  EXPECT_EQ(lib_.address(h, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr),
            MAPI_E_NOT_SUPPORTED);
  lib_.logoff(h, 0, 0, 0);
}

// Reports are mailed from folders their owners may write: what sits at the
// attachment's name is read only as a regular file of its own, never through
// a link (to a file only the sender may read) and never as a FIFO, whose
// open would wait for a writer that never comes.
TEST_F(MapiTest, AnAttachmentIsReadOnlyAsARegularFileNotThroughALinkOrAFifo) {
  LHANDLE h = Logon();
  WriteFile(tmp_ / "secret", "not for mail");
  std::filesystem::create_symlink(tmp_ / "secret", tmp_ / "linked.rpt");
  ASSERT_EQ(::mkfifo((tmp_ / "fifo.rpt").c_str(), 0600), 0);
  MapiRecipDesc to = {0, MAPI_TO, const_cast<char*>("Alice"), nullptr, 0, nullptr};
  for (const char* name : {"linked.rpt", "fifo.rpt"}) {
    SCOPED_TRACE(name);
    std::string path = (tmp_ / name).string();
    MapiFileDesc file = {0, 0, static_cast<ULONG>(-1), path.data(), nullptr, nullptr};
    MapiMessage msg = {};
    msg.lpszSubject = const_cast<char*>("Quota report");
    msg.nRecipCount = 1;
    msg.lpRecips = &to;
    msg.nFileCount = 1;
    msg.lpFiles = &file;
    EXPECT_EQ(lib_.send(h, 0, &msg, 0, 0), MAPI_E_ATTACHMENT_OPEN_FAILURE);
  }
  EXPECT_TRUE(receiver_.messages().empty());
  lib_.logoff(h, 0, 0, 0);
}

// Lines of a message text longer than an SMTP server takes (998 characters
// before CR LF), by number.
std::vector<size_t> OverlongLines(const std::string& data) {
  std::vector<size_t> lines;
  size_t at = 0, number = 1;
  while (at < data.size()) {
    size_t end = data.find("\r\n", at);
    if (end == std::string::npos) end = data.size();
    if (end - at > 998) lines.push_back(number);
    at = end + 2;
    ++number;
  }
  return lines;
}

// A note no mail line may carry as it stands: a line of over 3,000
// characters, text in several scripts, trailing blanks, "=" signs, a lone
// dot, a line starting with a dot, an empty line and a tab.
std::string AwkwardNote() {
  std::string note = "Usage report\n";
  for (int i = 0; i < 300; ++i) note += "C:\\data\\" + std::to_string(i) + "; ";
  note += "\n";
  note += "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac 1=2 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x93\x81   \n";
  note += ".\n.starts with a dot\n\n\tlast line=";
  return note;
}

TEST_F(MapiTest, NoLineOnTheWireIsLongerThanAServerTakes) {
  LHANDLE h = Logon();
  WriteFile(tmp_ / "r.rpt", std::string(5000, 'r'));
  std::string path = (tmp_ / "r.rpt").string();
  std::string shown(1200, 'n');  // a name the receiver sees, longer than any line may be
  MapiRecipDesc to = {0, MAPI_TO, const_cast<char*>("Alice"), nullptr, 0, nullptr};
  MapiFileDesc file = {0, 0, static_cast<ULONG>(-1), path.data(), shown.data(), nullptr};
  std::string subject(1500, 's');
  std::string note = AwkwardNote();
  MapiMessage msg = {};
  msg.lpszSubject = subject.data();
  msg.lpszNoteText = note.data();
  msg.nRecipCount = 1;
  msg.lpRecips = &to;
  msg.nFileCount = 1;
  msg.lpFiles = &file;
  ASSERT_EQ(lib_.send(h, 0, &msg, 0, 0), SUCCESS_SUCCESS);

  auto got = receiver_.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(OverlongLines(got[0].data), std::vector<size_t>{});
  EXPECT_NE(got[0].data.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  for (unsigned char c : got[0].data) ASSERT_LT(c, 0x80) << "8-bit data on the wire";

  // A short ASCII note goes as it stands.
  std::string plain = "two\nlines";
  msg.lpszNoteText = plain.data();
  msg.nFileCount = 0;
  ASSERT_EQ(lib_.send(h, 0, &msg, 0, 0), SUCCESS_SUCCESS);
  got = receiver_.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].data.find("Content-Transfer-Encoding: 7bit\r\n\r\ntwo\r\nlines\r\n"), std::string::npos)
      << got[1].data;
  lib_.logoff(h, 0, 0, 0);
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// aiosmtpd from Debian (python3-aiosmtpd) on a free loopback port, run by
// tests/smtp_sink.py, which writes each message it accepts, decoded by
// Python's mail parser, into a folder. Stopped when the fixture ends.
class RealServerTest : public MapiTest {
 protected:
  void SetUp() override {
    MapiTest::SetUp();
    if (HasFatalFailure()) return;
    // Debian's interpreter in isolated mode (-I): PYTHONHOME, PYTHONPATH
    // and a user's site folder of the session that runs the tests (a
    // pyenv's, say) would make it look for its modules elsewhere and miss
    // Debian's aiosmtpd. The check and the server run alike.
    if (std::system("/usr/bin/python3 -I -c 'import aiosmtpd' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps installs it)";
    std::filesystem::create_directories(tmp_ / "sink");
    std::string script = GV_MAPI_TEST_DIR "/smtp_sink.py";
    std::string out = (tmp_ / "sink").string(), portFile = (tmp_ / "port").string();
    sink_ = fork();
    ASSERT_GE(sink_, 0);
    if (sink_ == 0) {
      execl("/usr/bin/python3", "python3", "-I", script.c_str(), out.c_str(), portFile.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !std::filesystem::exists(portFile); ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(sink_, &status, WNOHANG), 0) << "the SMTP server ended at its start";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string port = Slurp(portFile);
    ASSERT_FALSE(port.empty()) << "the SMTP server did not start";
    MakeProfile("Real", "smtp://127.0.0.1:" + port, "");
  }
  void TearDown() override {
    if (sink_ > 0) {
      kill(sink_, SIGTERM);
      waitpid(sink_, nullptr, 0);
    }
    MapiTest::TearDown();
  }
  // What the server kept of message n (1-based).
  std::string Kept(int n, const std::string& what) { return Slurp(tmp_ / "sink" / std::to_string(n) / what); }

  pid_t sink_ = -1;
};

// The server starts whatever Python variables the session carries (a
// pyenv's PYTHONHOME made Debian's interpreter miss aiosmtpd).
class RealServerFromAForeignPythonSession : public RealServerTest {
 protected:
  void SetUp() override {
    // Whether the package is there, asked without those variables.
    const bool installed = std::system("env -u PYTHONHOME -u PYTHONPATH /usr/bin/python3 -I -c 'import aiosmtpd' "
                                       "2>/dev/null") == 0;
    setenv("PYTHONHOME", "/nonexistent/python-home", 1);
    setenv("PYTHONPATH", "/nonexistent/python-path", 1);
    RealServerTest::SetUp();
    if (installed) ASSERT_FALSE(IsSkipped()) << "aiosmtpd is installed, yet the test did not find it";
  }
  void TearDown() override {
    RealServerTest::TearDown();
    unsetenv("PYTHONHOME");
    unsetenv("PYTHONPATH");
  }
};

TEST_F(RealServerFromAForeignPythonSession, StillFindsTheServer) {
  LHANDLE h = Logon("Real");
  ASSERT_NE(h, 0u);
  MapiRecipDesc to = {0, MAPI_TO, const_cast<char*>("carol@example.test"), nullptr, 0, nullptr};
  MapiMessage msg = {};
  msg.lpszSubject = const_cast<char*>("Found");
  msg.lpszNoteText = const_cast<char*>("hello");
  msg.nRecipCount = 1;
  msg.lpRecips = &to;
  ASSERT_EQ(lib_.send(h, 0, &msg, 0, 0), SUCCESS_SUCCESS);
  EXPECT_EQ(Kept(1, "subject"), "Found");
  lib_.logoff(h, 0, 0, 0);
}

TEST_F(RealServerTest, SubjectBodyAndABinaryAttachmentArriveIntact) {
  LHANDLE h = Logon("Real");
  ASSERT_NE(h, 0u);
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::mt19937 rng(5);
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(rng());
  binary += "\r\n.\r\n\n.\r";
  WriteFile(tmp_ / "usage.bin", binary);
  std::string path = (tmp_ / "usage.bin").string();
  MapiRecipDesc recips[2] = {};
  recips[0] = {0, MAPI_TO, const_cast<char*>("Alice"), nullptr, 0, nullptr};
  recips[1] = {0, MAPI_CC, const_cast<char*>("carol@example.test"), nullptr, 0, nullptr};
  MapiFileDesc file = {0, 0, static_cast<ULONG>(-1), path.data(), const_cast<char*>("R\xc3\xa9sum\xc3\xa9.bin"), nullptr};

  struct Case {
    const char* what;
    std::string subject;
    std::string note;
  } cases[] = {
      {"short ASCII", "Quota report", "All volumes within their limits.\nNothing to do."},
      {"over-long line and other scripts",
       "Quota \xc3\xbc" "ber \xe2\x82\xac " + std::string(300, 'q') + " \xe6\x97\xa5\xe6\x9c\xac", AwkwardNote()},
      {"lines at the limit and one past it", "Limits", std::string(998, 'a') + "\n" + std::string(999, 'b')},
      {"a long line of characters that are all encoded", "Encoded", [] {
         std::string s;
         for (int i = 0; i < 700; ++i) s += "\xc3\xa9";
         return s + "\t";
       }()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    MapiMessage msg = {};
    msg.lpszSubject = const_cast<char*>(c.subject.c_str());
    msg.lpszNoteText = const_cast<char*>(c.note.c_str());
    msg.nRecipCount = 2;
    msg.lpRecips = recips;
    msg.nFileCount = 1;
    msg.lpFiles = &file;
    ASSERT_EQ(lib_.send(h, 0, &msg, 0, 0), SUCCESS_SUCCESS) << "refused by the server";
    EXPECT_EQ(Kept(n, "from"), "quota@example.test");
    EXPECT_EQ(Kept(n, "to"), "alice@example.test\ncarol@example.test");
    EXPECT_EQ(Kept(n, "subject"), c.subject);
    // The text as sent, lines ended with CR LF (the one before the part's
    // boundary belongs to the boundary).
    std::string crlf;
    for (char ch : c.note) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(Kept(n, "body"), crlf);
    EXPECT_TRUE(Kept(n, "attachment-0") == binary) << "the attachment changed on its way";
    EXPECT_EQ(Kept(n, "attachment-0.name"), "R\xc3\xa9sum\xc3\xa9.bin");
    EXPECT_EQ(OverlongLines(Kept(n, "raw")), std::vector<size_t>{});
  }
  lib_.logoff(h, 0, 0, 0);
}

}  // namespace
