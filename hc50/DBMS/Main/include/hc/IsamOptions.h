// The build of the ISAM library a table object behaves as.
//
// One library serves the report engine and GVDBApi; each table object is
// told which of the two it belongs to. The two builds differ in:
//   - waiting messages: the engine writes "Record locked: Please wait", a dot
//     per 100 ms and erases the line when the lock comes; GVDBApi writes the
//     two messages each with a line feed and no dots;
//   - record locks: the engine keeps a found or stepped record locked until
//     the table's next lock or unlock; GVDBApi releases it before returning;
//   - the rebuild progress header ends with 9 blanks (engine) or 4 (GVDBApi);
//   - a file that cannot be created: the engine prints its error record to
//     standard error; GVDBApi prints "Cannot open file %s" to standard output.
// Case-insensitive indexes and ISAMMgr::update/remove work in both builds;
// the engine's tables simply do not use them.
//
// Plain data; safe across threads.
#pragma once

#include <cstdio>

namespace hc {

enum class IsamBuild { kEngine, kDbApi };

struct IsamOptions {
  IsamBuild eBuild = IsamBuild::kEngine;
  // Where waiting and rebuild messages go; null writes none.
  FILE* pfMessages = stderr;
  // Pause between two attempts of a refused lock, in milliseconds.
  int iLockRetryMs = 100;
};

}  // namespace hc
