#include <windows.h>

#include <string>

#include "ZBThreadName_win.h"

namespace zbwin {
namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up once: older systems lack the call, so it is not linked.
SetDescription Lookup() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC proc = kernel ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

void NameCurrentThread(const char* name) {
  static const SetDescription set = Lookup();
  if (!set || !name) return;
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (n <= 0) return;
  try {
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, 0, name, -1, &wide[0], n) != n) return;
    set(::GetCurrentThread(), wide.c_str());
  } catch (const std::bad_alloc&) {
    // A thread without a name is no failure.
  }
}

}  // namespace zbwin
