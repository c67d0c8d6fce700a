// The report engine's debug and trace log.
//
// The log is off unless the environment asks for it when the library loads:
// "TRACE_LOGGING" set to "1" turns on enter and exit lines of traced
// functions, "DEBUG_LOGGING" set to "1" turns on free-form debug lines. Then
// one owner object (made once per process, normally when the engine library
// loads) writes one text file, the log name with a time stamp appended, in
// the current directory. Every traced function puts a scope object on its
// stack; its construction writes "Entering <function>", its destruction
// (also when an exception leaves the function) "Exiting <function>", each
// indented by the nesting depth.
//
// The file is always created anew: exclusively (it never truncates or
// appends to a file it did not create) and without following a symbolic
// link at its name. In a service process it is also private to the owner
// (mode 0600). A process counts as a service when it runs with root's
// effective user id, when its effective ids differ from its real ones, or
// when it called SetServiceProcess(1) before the owner opened the log.
//
// Failures of the log never stop the traced function. The shared state is
// guarded by one lock, so scopes on several threads are safe, though their
// indents interleave; the engine itself runs on one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

namespace hc {

class DebugTraceLog {
 public:
  // The owner: reads the switches; when either is on, opens the log named
  // pcLogName (time stamp appended) with iIndentStep blanks per level,
  // source locations shown when iShowSourceLocation is not 0 and log
  // failures echoed on stderr when iEchoErrors is not 0. A failure leaves
  // the log closed (reported on stderr); later lines then give -1.
  DebugTraceLog(const char* pcLogName, int32_t iIndentStep, int32_t iShowSourceLocation,
                int32_t iEchoErrors);
  // A scope of a traced function: writes the enter line of pcFunction (the
  // class-qualified name) when tracing is on. Keeps its own copies of the
  // texts.
  DebugTraceLog(const char* pcSourceFile, int32_t iLine, const char* pcFunction);
  // A scope writes its exit line; the owner closes the log.
  ~DebugTraceLog();

  DebugTraceLog(const DebugTraceLog&) = delete;
  DebugTraceLog& operator=(const DebugTraceLog&) = delete;

  // Opens the log: the name with "." and a "%Y%b%d%H%M%S" time stamp. 0 when
  // opened, -1 when it is already open or cannot be created.
  int LogDebugTraceOpenFile(const char* pcLogName);
  // Closes the log. 0 when closed, -1 when closing failed.
  int LogDebugTraceCloseFile();

  // Writes one debug line (indent, the line number in 5 columns when source
  // locations are shown, ": " and the formatted text cut at 1,024 bytes).
  // 0 when written or when debug logging is off, -1 when the log cannot be
  // written or pclLog is null (reported on stderr).
  static int LogDebug(DebugTraceLog* pclLog, const char* pcSourceFile, int32_t iLine,
                      const char* pcFunction, const char* pcFormat, ...)
      __attribute__((format(printf, 5, 6)));

  // Writes an enter (iKind 0) or exit (iKind 1) line. 0, or -1 when the line
  // cannot be written or there were more exits than enters.
  int LogTrace(const char* pcSourceFile, int32_t iLine, const char* pcFunction, int32_t iKind);

  // 1 when the log is open, else 0 (also for a null log, reported on stderr).
  static int IsOpen(const DebugTraceLog* pclLog);
  int IsOpen() const { return IsOpen(this); }

  // The switches as read when the library loaded.
  static bool TraceOn();
  static bool DebugOn();

  // Marks this process as a service (see the class comment). Call before
  // the owner is made.
  static void SetServiceProcess(int iIsService);
  // 1 when this process counts as a service.
  static int IsServiceProcess();

 private:
  bool _bOwner;
  bool _bOwnsStream;
  char* _pcSourceFile;
  int32_t _iLine;
  char* _pcFunction;
};

// The owner of this process's log, or null when none was made. The engine
// passes it to every LogDebug call.
DebugTraceLog* GlobalTraceLog();

}  // namespace hc
