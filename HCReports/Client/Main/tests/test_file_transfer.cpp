// File transfer in process: a script copied block by block to the server
// side, the transfer records, and the faults of the open, read, write and
// close steps.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestEntry.h"
#include "gvtest/TempDir.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/FileTransfer.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/ReplyDispatcher.h"
#include "hc/Transfer.h"

namespace hc {
namespace {

// The server side of the in-process route for transfer requests, as the NT
// server dispatches them: FileTransfer for 20 to 23, reply 19 with the
// error text on failure, else reply 1000. Records what each write block
// carried.
class TransferOnlyServer : public InProcessServer {
 public:
  struct Block {
    // Both values are noted in host order as the client sent them, before FileTransfer looks at
    // the block, so a refused block is listed too.
    uint32_t length;
    uint8_t eof;
  };
  // The three values are static because the factory makes the server inside the engine's route,
  // where a test has no pointer to it. They also outlive the server, and SetUp has to reset them
  // for each test.
  static inline std::vector<Block> blocks;
  static inline std::string folder;
  static inline int requests = 0;

  // The folder is read once, in the constructor. A test that wants another folder must set it
  // before a server is made.
  TransferOnlyServer() : transfer_(this, folder.c_str()) {}

  // A reply is the code as four bytes in network order followed directly by the data. It goes to
  // the container noted by MainLoop, so it needs a request in progress.
  int32_t SendMessageToClient(uint32_t code, const void* data, int32_t length) {
    std::string msg(4, '\0');
    uint32_t n = htonl(code);
    std::memcpy(msg.data(), &n, 4);
    msg.append(static_cast<const char*>(data), length);
    return side_.netsend(msg.data(), static_cast<int32_t>(msg.size()), container_) ? -1 : 0;
  }
  // The server has an error record of its own beside the global one. FileTransfer writes to it in
  // some cases, as the check after ReadFile below shows.
  ErrorState* GetErrorState() { return &own_; }

  // Handles one request: it notes where replies go, clears both error records, opens its side of
  // the connection, runs the step for the code and sends a single closing reply, 19 or 1000. Null
  // means success, otherwise the text of the error comes back.
  const char* MainLoop(const char* m, int32_t len, void* pv) override {
    ++requests;
    container_ = pv;
    ErrorState::Reset(GlobalErrorState());
    ErrorState::Reset(&own_);
    KOBJ_BUFFER o;
    side_.netopen(&o, kTransportInProcessServer, 7, -1);
    uint32_t code = 0;
    // The code is copied out and not read through a cast pointer, because the message need not be
    // aligned for a 32-bit number.
    std::memcpy(&code, m, 4);
    code = ntohl(code);
    // A request that is just a header, such as a close, has no data. The pointer is then null, so
    // it cannot point behind the message.
    const char* data = len > kRequestHeaderSize ? m + kRequestHeaderSize : nullptr;
    int32_t n = len - kRequestHeaderSize;
    int32_t rc = -1;
    switch (code) {
      case 20: rc = transfer_.OpenFile(data, n); break;
      case 21: {
        TransferSendBuffer b;
        // The copy stops at the shorter of the data and the buffer, so neither a short block nor
        // one that is too long goes out of bounds. It serves the record alone; WriteFile gets the
        // original data.
        std::memcpy(static_cast<void*>(&b), data, std::min<size_t>(n, sizeof b));
        blocks.push_back({ntohl(b.uiDataLength), b.ucEndOfFile});
        rc = transfer_.WriteFile(data, n);
        break;
      }
      case 22: rc = transfer_.ReadFile(); break;
      case 23: rc = transfer_.CloseFile(); break;
      default: break;
    }
    if (rc != 0 && GlobalErrorState()->HasError()) {
      std::string text = GlobalErrorState()->GetErrorMessage();
      // The length is one more than the text so that the NUL travels with it and the client can
      // use the data as a string.
      SendMessageToClient(19, text.c_str(), static_cast<int32_t>(text.size() + 1));
      // The text is a local string that ends with this call, so the pointer returned has to refer
      // to a copy kept elsewhere.
      return SetStaticMessage(text.c_str());
    }
    const char zero = 0;
    if (SendMessageToClient(1000, &zero, 1) != 0) return "done refused";
    return nullptr;
  }

 private:
  ErrorState own_;
  ServerCommunication side_;
  void* container_ = nullptr;
  FileTransfer transfer_;
};

// The same size and seed give the same bytes on each run. The values cover the whole range
// including zero bytes and line ends, so a copy that treats the data as text would be noticed.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

void Write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  // The stream is a temporary and is closed at the end of this statement, so the bytes are in the
  // file before the mode is changed. The mode is set separately because the umask applies when a
  // file is created.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so comparing two such results proves
// nothing about missing files.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int OpenDescriptors() {
  // The count includes the entries for the folder itself and its parent and the descriptor of this
  // very listing. It is therefore good for comparing two moments, not as an absolute number.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

const char* Message() { return GlobalErrorState()->GetErrorMessage(); }

// The error record words its messages around the text: compare the text.
::testing::AssertionResult Says(const char* pc, const std::string& text) {
  // The null check comes first, as a step that wrongly succeeded returns null and must give a
  // failed check and not a crash.
  if (pc != nullptr && std::string(pc).find(text) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "'" << (pc ? pc : "(null)") << "' does not say '"
                                       << text << "'";
}

class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallReplyDispatcher();
    ErrorState::Reset(GlobalErrorState());
    TransferOnlyServer::blocks.clear();
    TransferOnlyServer::requests = 0;
    // The folder has to stand before the factory runs, since the server takes it in its
    // constructor. The lambda cannot capture the fixture, which is why it goes through a static.
    TransferOnlyServer::folder = (dir / "xfer").string();
    SetInProcessServerFactory([]() -> InProcessServer* { return new TransferOnlyServer; });
  }
  // The engine's own in-process server again for whatever runs next.
  void TearDown() override { NT_Server::Install(); }

  const char* Copy(const std::string& from, const std::string& to, int32_t mode = kTransferBinary) {
    // The client's transfer lives just for this call, so its file is closed when Copy returns,
    // whether the copy worked or not. Null means success.
    Transfer t("");
    return t.TransferToSrv(from.c_str(), to.c_str(), mode, &entry.entry, &om, &sci);
  }

  // Members are destroyed in reverse order, so the folder goes last, after everything that may
  // still use files in it.
  gvtest::TempDir dir{"xfer"};
  testentry::TestEntry entry{3, {{"", "C:\\scripts"}}};
  object_mgr om;
  Server_Communication_interface sci;
};

TEST_F(FileTransferTest, ScriptIsCopiedByteIdenticalWithTheExecuteBitOnTheTargetOnly) {
  const std::string src = (dir / "script.sh").string();
  const std::string dst = (dir / "copy.sh").string();
  // 40000 bytes are more than one block of 31744 and less than two, which leaves 40000 - 31744 =
  // 8256 for the second.
  const std::string bytes = Bytes(40000, 1);
  Write(src, bytes, 0644);
  struct stat before {};
  ASSERT_EQ(::stat(src.c_str(), &before), 0);
  int fds = OpenDescriptors();

  ASSERT_EQ(Copy(src, dst), nullptr) << Message();
  EXPECT_EQ(Read(dst), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // The target may be run by its owner, while group and others get no rights at all.
  EXPECT_EQ(st.st_mode & 077, 0u);
  struct stat after {};
  ASSERT_EQ(::stat(src.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // The change time moves with each chmod, even one that is taken back. Comparing it to the
  // nanosecond shows that the source's mode was not touched for a moment, which equal modes alone
  // would not prove.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  ASSERT_EQ(TransferOnlyServer::blocks.size(), 2u);
  EXPECT_EQ(TransferOnlyServer::blocks[0].length, 31744u);
  EXPECT_EQ(TransferOnlyServer::blocks[0].eof, 0);
  EXPECT_EQ(TransferOnlyServer::blocks[1].length, 8256u);
  EXPECT_EQ(TransferOnlyServer::blocks[1].eof, 1);
  EXPECT_EQ(TransferOnlyServer::requests, 4);  // open, two writes, close
  // Nothing of the copy stays open on either side (the server's transfer
  // is dropped at the close; the client's at the end of the copy).
  EXPECT_EQ(OpenDescriptors(), fds);
}

// The end mark travels with the last data and not in a block of its own: exactly 31744 bytes make
// one block. One byte more makes two, and an empty file still needs one block of length 0 to carry
// the mark.
TEST_F(FileTransferTest, BlockBoundariesAndEmptyFiles) {
  struct Case {
    size_t size;
    std::vector<uint32_t> blocks;
  };
  for (const Case& c : {Case{31744, {31744}}, Case{0, {0}}, Case{31745, {31744, 1}}}) {
    TransferOnlyServer::blocks.clear();
    const std::string src = (dir / ("s" + std::to_string(c.size))).string();
    const std::string dst = (dir / ("d" + std::to_string(c.size))).string();
    Write(src, Bytes(c.size, 2));
    ErrorState::Reset(GlobalErrorState());
    ASSERT_EQ(Copy(src, dst), nullptr) << c.size << Message();
    EXPECT_EQ(Read(dst), Read(src)) << c.size;
    ASSERT_EQ(TransferOnlyServer::blocks.size(), c.blocks.size()) << c.size;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(TransferOnlyServer::blocks[i].length, c.blocks[i]) << c.size;
      // The mark is 1 on the last block of the case and 0 on those before it.
      EXPECT_EQ(TransferOnlyServer::blocks[i].eof, i + 1 == c.blocks.size() ? 1 : 0) << c.size;
    }
  }
}

TEST_F(FileTransferTest, MissingSourceAndRefusedPaths) {
  const std::string missing = (dir / "none.sh").string();
  const char* pc = Copy(missing, (dir / "x").string());
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(std::string(pc).find("the file '" + missing + "' does not exist"), std::string::npos);
  // The source is checked before the server is contacted, so a missing file leaves no empty target
  // behind.
  EXPECT_EQ(TransferOnlyServer::requests, 0);

  ErrorState::Reset(GlobalErrorState());
  EXPECT_NE(std::string(Copy("", "x")).find("pcClientPathName is empty"), std::string::npos);
  ErrorState::Reset(GlobalErrorState());
  EXPECT_NE(std::string(Copy("x", "")).find("pcServerPathName is empty"), std::string::npos);

  // A parent part could leave the volume: refused on either side.
  const std::string plain = (dir / "plain").string();
  Write(plain, "x");
  ErrorState::Reset(GlobalErrorState());
  EXPECT_TRUE(Says(Copy(plain, "C:\\scripts\\..\\..\\etc\\cron.d\\job"),
                   "names a parent folder"));
  // The path type keeps the ".." as written when it makes the string, so the check sees it. It is
  // refused although it would lead back into the same folder.
  ErrorState::Reset(GlobalErrorState());
  EXPECT_TRUE(Says(Copy((dir / "sub" / ".." / "plain").string(), (dir / "y").string()),
                   "names a parent folder"));

  // Links are never followed, on either side.
  const std::string real = (dir / "real").string();
  Write(real, "keep");
  const std::string link = (dir / "link").string();
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ErrorState::Reset(GlobalErrorState());
  // Here the link is the source and further down it is the target. Reading the real file
  // afterwards shows that the refused write did not empty it first.
  EXPECT_NE(Copy(link, (dir / "y").string()), nullptr);
  const std::string src = (dir / "src").string();
  Write(src, "new content");
  ErrorState::Reset(GlobalErrorState());
  EXPECT_TRUE(Says(Copy(src, link), "is not a regular file"));
  EXPECT_EQ(Read(real), "keep");
}

// A host path is resolved without following a link anywhere on it: a link
// in any folder, or as the file itself, is refused reading and writing, and
// the file it leads to keeps its bytes and mode.
TEST_F(FileTransferTest, ALinkAtAnyLevelOfAHostPathIsNeverFollowed) {
  // The real file lies in a separate folder, and three links lead to it: one at the start of the
  // path, one as the folder just above the file and one as the file itself.
  const std::string outside = (dir / "outside").string();
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((outside + "/a").c_str(), 0755), 0);
  const std::string victim = outside + "/a/f";
  Write(victim, "secret", 0644);
  const std::string in = (dir / "in").string();
  ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((in + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "l0").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/a").c_str(), (in + "/l1").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (in + "/a/l2").c_str()), 0);
  struct Case {
    std::string path;
    const char* read_error;
    const char* write_error;
  } cases[] = {
      {(dir / "l0" / "a" / "f").string(), "leads through a symbolic link", "leads through a symbolic link"},
      {in + "/l1/f", "leads through a symbolic link", "leads through a symbolic link"},
      {in + "/a/l2", "you do not have permission to access", "is not a regular file"},
  };
  for (const Case& c : cases) {
    for (int mode : {kOpenReadOnly, kOpenWriteOnly}) {
      ErrorState::Reset(GlobalErrorState());
      // A new object for each try, so that an open that wrongly succeeded does not make the next
      // one fail for a different reason.
      Transfer t("");
      TransferOpenBuffer b;
      b.SetPathName(c.path.c_str());
      b.SetOpenMode(mode);
      b.SetTransferMode(kTransferBinary);
      EXPECT_TRUE(Says(t.TransferOpen(b), mode == kOpenReadOnly ? c.read_error : c.write_error))
          << c.path << " mode " << mode;
      EXPECT_EQ(t.IsOpen(), 0u);
    }
  }
  EXPECT_EQ(Read(victim), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // The bytes alone would not show an execute bit set through the link, so the mode is compared
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileTransferTest, OpenChecksAndModes) {
  Transfer t("");
  TransferOpenBuffer b;
  b.SetPathName((dir / "w").c_str());
  b.SetTransferMode(kTransferBinary);
  b.SetOpenMode(kOpenReadWrite);
  // The read-write mode is a known value with a message of its own, unlike the numbers outside the
  // table tried below.
  EXPECT_NE(std::string(t.TransferOpen(b)).find("OpenModeReadWrite IS NOT SUPPORTED"),
            std::string::npos);
  EXPECT_EQ(t.IsOpen(), 0u);

  // Values from the wire outside every table: refused, never used as an
  // index.
  for (uint8_t mode : {0, 4, 200, 255}) {
    ErrorState::Reset(GlobalErrorState());
    TransferOpenBuffer w;
    w.SetPathName((dir / "w").c_str());
    // The fields are written directly, as bytes from the wire would be. The setters turn an
    // unknown value into 0, so through them the open would not see these numbers.
    w.ucOpenMode = kOpenWriteOnly;
    w.ucTransferMode = mode;
    w.ucOperatingSystemType = 250;
    w.ucFileSystemType = 250;
    w.ucTransferDirection = 99;
    EXPECT_TRUE(Says(t.TransferOpen(w), ("invalid Transfer Mode '" + std::to_string(mode) + "'")));
    ErrorState::Reset(GlobalErrorState());
    // The transfer mode has to be valid now, because it is checked before the open mode and would
    // otherwise hide that message.
    w.ucTransferMode = kTransferBinary;
    w.ucOpenMode = mode;
    EXPECT_TRUE(Says(t.TransferOpen(w), "invalid Open Mode '" + std::to_string(mode) + "'"));
  }
  EXPECT_STREQ(OpenModeName(200), "Invalid Open Mode");
  EXPECT_STREQ(OperatingSystemName(9), "Unknown");
  EXPECT_STREQ(FileSystemName(9), "Andrew FS");

  TransferOpenBuffer s;
  // Each setter gets a value outside its range and stores 0 for it, which the open refuses for
  // both modes. The path is cut to 1023 characters to leave room for its NUL.
  s.SetOpenMode(7);
  s.SetTransferMode(4);
  s.SetTransferDirection(3);
  s.SetOperatingSystemType(6);
  s.SetFileSystemType(10);
  EXPECT_EQ(s.GetOpenMode(), 0);
  EXPECT_EQ(s.GetTransferMode(), 0);
  EXPECT_EQ(s.GetTransferDirection(), 0);
  EXPECT_EQ(s.GetOperatingSystemType(), 0);
  EXPECT_EQ(s.GetFileSystemType(), 0);
  s.SetPathName(std::string(2000, 'p').c_str());
  EXPECT_EQ(std::strlen(s.GetPathName()), 1023u);
}

TEST_F(FileTransferTest, SecondOpenWriteLimitsAndClose) {
  Transfer t("");
  TransferOpenBuffer b;
  const std::string first = (dir / "first").string();
  b.SetPathName(first.c_str());
  b.SetOpenMode(kOpenWriteOnly);
  b.SetTransferMode(kTransferBinary);
  ASSERT_EQ(t.TransferOpen(b), nullptr);
  // The copy differs in its name alone, so the refusal is due to the file still open and not to
  // the settings. The message names both files.
  TransferOpenBuffer b2 = b;
  b2.SetPathName("second");
  EXPECT_TRUE(Says(t.TransferOpen(b2), "previous transferred file '" + first +
                                            "' not closed first before opening next file 'second'"));
  EXPECT_EQ(ErrorState::GetErrorCode(GlobalErrorState()), -50);

  ErrorState::Reset(GlobalErrorState());
  auto w = std::make_unique<TransferSendBuffer>();
  w->ucTransferMode = kTransferBinary;
  // One byte over the block size of 31744. The values are in host order here: Transfer works with
  // converted records, while the server's FileTransfer takes them as they came from the wire.
  w->uiDataLength = 31745;
  EXPECT_TRUE(Says(t.TransferWrite(*w),
                   "requested to write 31745 bytes which exceeds maximum transfer buffer length "
                   "of 31744 bytes"));
  // The close succeeds, so neither the refused open nor the refused write has closed or replaced
  // the first file. The next close finds nothing open and gives -409.
  ASSERT_EQ(t.TransferClose(), nullptr);
  ErrorState::Reset(GlobalErrorState());
  EXPECT_TRUE(Says(t.TransferClose(), "file not open"));
  EXPECT_EQ(ErrorState::GetErrorCode(GlobalErrorState()), -409);
}

TEST_F(FileTransferTest, TheTransferObjectClosesItsFile) {
  int fds = OpenDescriptors();
  {
    Transfer t("");
    TransferOpenBuffer b;
    b.SetPathName((dir / "open").c_str());
    b.SetOpenMode(kOpenWriteOnly);
    b.SetTransferMode(kTransferBinary);
    ASSERT_EQ(t.TransferOpen(b), nullptr);
    // The open file is the one additional descriptor. After the block the count is back without a
    // call of TransferClose, so the destructor has closed it.
    EXPECT_EQ(OpenDescriptors(), fds + 1);
  }
  EXPECT_EQ(OpenDescriptors(), fds);
  // The server side: a new open replaces a transfer left open.
  {
    TransferOnlyServer::folder = (dir / "xfer").string();
    TransferOnlyServer server;
    TransferOpenBuffer b;
    b.SetPathName((dir / "one").c_str());
    b.SetOpenMode(kOpenWriteOnly);
    b.SetTransferMode(kTransferBinary);
    b.SetOperatingSystemType(kOsWindowsNt);
    b.ConvertHostToNetworkByteOrder();
    // This transfer is separate from the one inside the server, which here just supplies the
    // replies and the error record.
    FileTransfer ft(&server, TransferOnlyServer::folder.c_str());
    ASSERT_EQ(ft.OpenFile(&b), 0);
    // Unlike Transfer, which refuses a second open, the server side drops the old transfer and
    // takes the new one. One additional descriptor, not two, shows that the first file was closed.
    ASSERT_EQ(ft.OpenFile(&b), 0);
    EXPECT_EQ(OpenDescriptors(), fds + 1);
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(FileTransferTest, RequestsWithoutAnOpenTransferFail) {
  TransferOnlyServer server;
  FileTransfer ft(&server, TransferOnlyServer::folder.c_str());
  EXPECT_EQ(ft.CloseFile(), -409);
  EXPECT_TRUE(Says(Message(), "file not open"));
  ErrorState::Reset(GlobalErrorState());
  TransferSendBuffer w;
  EXPECT_EQ(ft.WriteFile(&w), -1);
  ErrorState::Reset(GlobalErrorState());
  EXPECT_EQ(ft.ReadFile(), -1);
  // For the read the text is looked up in the server's own error record and not in the global one
  // used for the close.
  EXPECT_TRUE(Says(server.GetErrorState()->GetErrorMessage(), "file not open"));

  // A short open record and a block whose length passes its data are refused.
  ErrorState::Reset(GlobalErrorState());
  TransferOpenBuffer b;
  // The length 100 is less than the open record, so it is refused before its fields are used,
  // although the object behind the pointer is complete.
  EXPECT_NE(ft.OpenFile(&b, 100), 0);
  ErrorState::Reset(GlobalErrorState());
  b.SetPathName((dir / "short").c_str());
  b.SetOpenMode(kOpenWriteOnly);
  b.SetTransferMode(kTransferBinary);
  b.SetOperatingSystemType(kOsWindowsNt);
  b.ConvertHostToNetworkByteOrder();
  ASSERT_EQ(ft.OpenFile(&b), 0);
  w.ucTransferMode = kTransferBinary;
  w.uiDataLength = 500;
  w.ConvertHostToNetworkByteOrder();
  // 24 bytes precede the data in a block, so this length leaves 100 bytes of data while the block
  // claims 500. Writing 500 would put bytes into the file that were not received.
  EXPECT_NE(ft.WriteFile(&w, 24 + 100), 0);
  EXPECT_NE(std::string(Message()).find("says 500 bytes but carries 100"), std::string::npos);
}

TEST_F(FileTransferTest, TheTransferFolderIsPrivate) {
  TransferOnlyServer server;
  const std::string made = (dir / "made").string();
  FileTransfer created(&server, made.c_str());
  struct stat st {};
  // lstat looks at the entry itself, so a link in its place would not pass for the folder. The
  // mode 0700 has to come from the constructor, as the folder did not exist before.
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string open = (dir / "open").string();
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // mkdir reduces the mode by the umask, so the wide rights have to be set again to be certain.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  FileTransfer shared(&server, open.c_str());
  TransferOpenBuffer b;
  b.SetPathName((dir / "t").c_str());
  b.SetOpenMode(kOpenWriteOnly);
  b.SetTransferMode(kTransferBinary);
  b.SetOperatingSystemType(kOsWindowsNt);
  b.ConvertHostToNetworkByteOrder();
  ErrorState::Reset(GlobalErrorState());
  EXPECT_NE(shared.OpenFile(&b), 0);
  EXPECT_NE(std::string(Message()).find("is not a folder private to this user"), std::string::npos);
  // The folder is checked before the target is opened, so the refused request has not created a
  // file.
  EXPECT_FALSE(std::ifstream((dir / "t").string()).good());

  const std::string link = (dir / "tmplink").string();
  // The link leads to a folder that is private and was accepted above. It is refused all the same,
  // because a link could be turned to another folder later.
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  FileTransfer linked(&server, link.c_str());
  ErrorState::Reset(GlobalErrorState());
  EXPECT_NE(linked.OpenFile(&b), 0);
}

TEST_F(FileTransferTest, SizesOfFourGibibytesAndMoreAreKeptWhole) {
  const std::string big = (dir / "big").string();
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_NE(fd, -1);
  // The low 32 bits of this size are just 10. If it were cut anywhere on the way, the file would
  // seem to hold ten bytes and its first block would be the last.
  const uint64_t size = (uint64_t{1} << 32) + 10;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse
  ::close(fd);
  Transfer t("");
  TransferOpenBuffer b;
  b.SetPathName(big.c_str());
  b.SetOpenMode(kOpenReadOnly);
  b.SetTransferMode(kTransferBinary);
  ASSERT_EQ(t.TransferOpen(b), nullptr);
  EXPECT_EQ(t.SizeInBytes(), size);
  ASSERT_EQ(t.TransferRead(), nullptr);
  EXPECT_EQ(t.SendBlock().GetTransferBufferLength(), 31744u);
  EXPECT_EQ(t.SendBlock().ucEndOfFile, 0);
  // SizeInBytes counts down with each block read: it is what remains to be sent, and equals the
  // size of the file just after the open.
  EXPECT_EQ(t.SizeInBytes(), size - 31744);
}

}  // namespace
}  // namespace hc
