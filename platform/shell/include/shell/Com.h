// The component-object conventions a plug-in and its host speak: result codes
// (HRESULT), 128-bit class and interface identifiers (GUID), the reference-
// counted base interface IUnknown and the class factory IClassFactory. Plain
// declarations and small inline helpers; nothing here has state, so every
// function may be called from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "win32/Types.h"

// ---------------------------------------------------------------------------
// Result codes

using HRESULT = int32_t;
using UINT_PTR = uintptr_t;
using LPARAM = intptr_t;
using WPARAM = uintptr_t;

// A result code from its severity (0 success, 1 failure), facility and code.
constexpr HRESULT MAKE_HRESULT(uint32_t severity, uint32_t facility, uint32_t code) {
  return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The low 16 bits of a result: the value QueryContextMenu returns in them.
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }

constexpr uint32_t SEVERITY_SUCCESS = 0;
constexpr uint32_t SEVERITY_ERROR = 1;
constexpr uint32_t FACILITY_NULL = 0;
constexpr uint32_t FACILITY_ITF = 4;
constexpr uint32_t FACILITY_WIN32 = 7;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
// The loader's own: the plug-in file could not be loaded, or lacks an export.
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

// A Win32 error code as a result (0 stays S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? S_OK : MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, error & 0xFFFFu);
}

// ---------------------------------------------------------------------------
// Identifiers

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
constexpr bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
constexpr bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }

namespace shell {

// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits in either case,
// braces required) into `out`; false (and `out` untouched) for any other text.
constexpr bool ParseGuid(std::string_view text, GUID* out) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Positions of the 32 digits; dashes at 9, 14, 19 and 24.
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  uint8_t bytes[16] = {};
  int n = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    int hi = hex(text[i]);
    int lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  GUID g{};
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  *out = g;
  return true;
}

// A GUID from a literal in the form ParseGuid reads; a malformed literal
// does not compile.
consteval GUID Guid(std::string_view text) {
  GUID g{};
  if (!ParseGuid(text, &g)) throw "malformed GUID literal";
  return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(REFGUID guid);

}  // namespace shell

// Fills `clsid` from its braced text: S_OK, or CO_E_CLASSSTRING for a text
// that is not one (null pointers: E_INVALIDARG).
HRESULT CLSIDFromString(LPCSTR text, CLSID* clsid);
// Writes the braced text of `guid` with its terminator into `buffer` of
// `size` characters; returns the characters written with the terminator
// (39), or 0 when the buffer is too small.
int StringFromGUID2(REFGUID guid, LPSTR buffer, int size);

// ---------------------------------------------------------------------------
// Interfaces

// The base of every interface: a caller asks an object for another of its
// interfaces by id and holds it by a counted reference. QueryInterface gives
// S_OK with an added reference in *object, or E_NOINTERFACE with *object
// null (E_POINTER when `object` is null). AddRef and Release return the new
// count; the Release that brings it to 0 destroys the object. An object says
// in its own comment whether its counting is safe across threads.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = shell::Guid("{B9C4EC52-C3B3-42D7-8860-14C71704FA90}");

// Makes the objects of one class. CreateInstance gives an object's
// interface `riid` in *object with one reference (CLASS_E_NOAGGREGATION when
// `outer` is not null, E_OUTOFMEMORY, E_NOINTERFACE). LockServer(TRUE) keeps
// the plug-in loaded (DllCanUnloadNow says S_FALSE) until LockServer(FALSE).
class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = shell::Guid("{74D6FD2C-2DA4-49E5-A7A1-7319C610EF40}");

// ---------------------------------------------------------------------------
// A counted reference for hosts and tests: releases what it holds.

namespace shell {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComPtr& operator=(ComPtr other) noexcept {
    T* t = p_;
    p_ = other.p_;
    other.p_ = t;
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and gives the slot for an out parameter.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  void Reset() {
    if (p_) {
      T* t = p_;
      p_ = nullptr;
      t->Release();
    }
  }
  // Gives up the reference without releasing it.
  T* Detach() {
    T* t = p_;
    p_ = nullptr;
    return t;
  }
  // Asks for another interface: S_OK with `out` holding it.
  template <class U>
  HRESULT As(REFIID riid, ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(riid, out->PutVoid());
  }

 private:
  T* p_ = nullptr;
};

}  // namespace shell
