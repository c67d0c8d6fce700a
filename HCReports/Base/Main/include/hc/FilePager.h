// FilePager: reads a text file by lines through one cached page of 64 KiB,
// with repositioning to any offset and stepping back one line. A full page
// is cut after its last line feed, so pages begin at line starts; a line
// longer than a page is put together from consecutive pages.
//
// Every operation except the destructor returns 0 or the engine error
// record's code (-405 open, -408 seek, -409 close, -410 not open, -301
// offset before the file, -104 allocation). A pager belongs to one reader;
// not safe across threads.
#pragma once

#include <cstdint>
#include <cstdio>

namespace hc {

class FilePager {
 public:
  static constexpr int32_t kPageSize = 65536;

  // Allocates the page buffer (a failure is recorded with -104); no file.
  FilePager();
  // Closes the file when open and frees the buffer and the name.
  ~FilePager();

  FilePager(const FilePager&) = delete;
  FilePager& operator=(const FilePager&) = delete;

  // Clears every field but the buffer and the file name.
  int32_t Initialize();
  // Opens pcFileName (an engine path) for reading and caches its first page;
  // a file already open is closed first.
  int32_t OpenFile(const char* pcFileName);
  // OpenFile for a report the engine wrote into a folder its owner may
  // change: its folder is reached as OpenReportFolder reaches it (another
  // user's link on the way is refused), a link at the name is never
  // followed and a FIFO never waited on; only a regular file (or a folder,
  // which then fails to read) opens.
  int32_t OpenReportFile(const char* pcFileName);
  int32_t CloseFile();
  // Back to offset 0 with the first page cached.
  int32_t RewindFile();
  // 1 when a file is open.
  int32_t IsOpen() const { return _bOpen ? 1 : 0; }
  // 1 when the end of the file was reached and the position is at the end.
  int32_t IsEndOfFile() const;
  // Makes lAbsoluteOffset the position, caching the page that starts there
  // when it lies outside the cached page.
  int32_t SeekToOffset(int32_t lAbsoluteOffset);
  // Reads the page that starts at the beginning offset.
  int32_t CacheFilePage();

  // The next line from the position into pcLineBuffer (at most
  // uiMaximumLineBufferLength - 1 characters, terminated). With
  // eDiscardNewLineOnly 1 the line feed is left out, and a carriage return
  // before it, and empty lines are skipped. At the end of the file the
  // buffer comes back empty with result 0 (ask IsEndOfFile).
  int32_t GetLine(char* pcLineBuffer, uint32_t uiMaximumLineBufferLength,
                  int32_t eDiscardNewLineOnly);
  // The same for the line at lAbsoluteOffset.
  int32_t GetLine(char* pcLineBuffer, uint32_t uiMaximumLineBufferLength, int32_t lAbsoluteOffset,
                  int32_t eDiscardNewLineOnly);
  // Steps the position back to the start of the line read last.
  int32_t UnGetLine();

  // The absolute offset of the next line to read.
  long Position() const { return _lPosition; }

 private:
  int32_t Open(const char* pcFileName, bool bReport);
  // The start of the line that holds offset lOffset (searching backwards).
  int32_t FindLineStart(long lOffset, long* plStart);
  // Byte at lOffset of the file; false when it cannot be read.
  bool ByteAt(long lOffset, char* pcByte);

  char* _pcReadBuffer;
  int32_t _iPageTextLength;   // characters of the cached page plus 1
  bool _bEndOfFile;
  FILE* _pfFile;
  char* _pcFileName;
  long _lPosition;
  long _lBeginningOffset;
  long _lEndingOffset;
  char* _pcCurrentLine;
  bool _bOpen;
};

}  // namespace hc
