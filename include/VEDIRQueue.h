// The flat frame-queue functions: create a queue of one of five kinds, feed
// it, drain it and destroy it. A handle is the queue itself; the functions
// check it only for null. One producer thread (VEDIRQuePut) and one consumer
// thread (VEDIRQueGet) per queue; any thread may call the others, but never
// VEDIRQueDelete while another call on that handle runs.
#pragma once

#include "DEDovIzerDefine.h"
#include "REZevu/Packet.h"

// Queue kinds for VEDIRQueCreate.
#define VEDIR_QUE_LIVE 0    // two GOPs, drops by backlog, unpaced
#define VEDIR_QUE_PACED 1   // two GOPs, never drops, paced by frame time
#define VEDIR_QUE_DELAY 2   // chunked jitter buffer, paced by the measured interval
#define VEDIR_QUE_WIFI 3    // two GOPs, drop levels for discardable frames, queue score
#define VEDIR_QUE_NORMAL 4  // one list, paced by the reported frame rate

// ZB_OK with *handle set; ZB_E_UNSUPPORTED for another type and ZB_E_FAILED when
// memory runs out, both with *handle null; ZB_E_INVALID_ARG for a null handle.
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueCreate(void** handle, unsigned int type);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueDelete(void* handle);
// Stores the packet limit of the queue (no queue rule reads it).
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueSetLimit(void* handle, unsigned int limit);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueReset(void* handle);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueClear(void* handle);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueEnable(void* handle, bool enable);
// The queue adds its own reference; the caller keeps its own.
ZB_EXTERN_C DEDOVIZER_API int VEDIRQuePut(void* handle, CPacket* packet);
// On ZB_OK *packet carries one reference for the caller (CPacket::Release).
// ZB_E_INVALID_ARG when packet is null.
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueGet(void* handle, CPacket** packet);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueGetIFrame(void* handle, CPacket** packet);
ZB_EXTERN_C DEDOVIZER_API bool VEDIRQueIsEnabled(void* handle);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueGetNum(void* handle, bool videoOnly);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueSetDelay(void* handle, unsigned int delay);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueGetQState(void* handle);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueSetDropLevel(void* handle, int level);
ZB_EXTERN_C DEDOVIZER_API int VEDIRQueGetDropLevel(void* handle);

// Process-wide default packet limit of queues created from now on; ZB_OK.
ZB_EXTERN_C DEDOVIZER_API int VEDIRSetPacketLimit(unsigned int limit);
