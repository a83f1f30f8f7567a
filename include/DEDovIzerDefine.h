// Export macro of the DEDovIzer library and the shared result codes. Every
// public header of the library includes this one.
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
