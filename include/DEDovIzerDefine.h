// Export macro of the DEDovIzer library and the shared result codes. Every
// public header of the library includes this one. Only the interface in this
// folder carries DEDOVIZER_API: the library's internal classes do not, so the
// shared library exports the interface alone (tests reach the internal
// classes by linking the library's objects). Any thread may include it.
#pragma once

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBError.h"

#if defined(_WIN32)
#if defined(DEDOVIZER_BUILD)
#define DEDOVIZER_API __declspec(dllexport)
#else
#define DEDOVIZER_API __declspec(dllimport)
#endif
#else
#define DEDOVIZER_API __attribute__((visibility("default")))
#endif
