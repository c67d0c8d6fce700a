// Test helpers for the engine's TCP wire: bounded reads and writes on a
// socket, engine frames (length, marker, payload, marker, network order) and
// object records naming an entry.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hc/ObjectRecords.h"
#include "hc/ServerCommunication.h"

namespace hc::wiretest {

inline constexpr int kWaitMs = 5000;

// Reads exactly n bytes within the bounded wait; false on timeout or close.
inline bool ReadExact(int fd, void* to, size_t n) {
  char* p = static_cast<char*>(to);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kWaitMs) <= 0) return false;
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

inline void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

inline std::string U32(uint32_t v) {
  uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

inline uint32_t GetU32(const std::string& s, size_t at) {
  uint32_t be = 0;
  std::memcpy(&be, s.data() + at, 4);
  return ntohl(be);
}

inline std::string Frame(const std::string& payload, uint32_t lead = kFrameMarker,
                         uint32_t trail = kFrameMarker) {
  return U32(static_cast<uint32_t>(payload.size())) + U32(lead) + payload + U32(trail);
}

// Reads one frame; returns the payload, or "<bad>" when the frame is wrong
// or the peer closed.
inline std::string ReadFrame(int fd) {
  char head[8];
  if (!ReadExact(fd, head, 8)) return "<bad>";
  uint32_t len, mark;
  std::memcpy(&len, head, 4);
  std::memcpy(&mark, head + 4, 4);
  len = ntohl(len);
  if (ntohl(mark) != kFrameMarker || len > 40000) return "<bad>";
  std::string payload(len, '\0');
  if (len > 0 && !ReadExact(fd, payload.data(), len)) return "<bad>";
  if (!ReadExact(fd, &mark, 4) || ntohl(mark) != kFrameMarker) return "<bad>";
  return payload;
}

// A cleared object record whose KOBJ_T_ENTRY holds entry (cut to the field).
inline KOBJ_BUFFER Object(const std::string& entry) {
  KOBJ_BUFFER o;
  o.Clear();
  std::strncpy(o.KOBJ_R_DATA.KOBJ_T_ENTRY, entry.c_str(), sizeof o.KOBJ_R_DATA.KOBJ_T_ENTRY);
  return o;
}

}  // namespace hc::wiretest
