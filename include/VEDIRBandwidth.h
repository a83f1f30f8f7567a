/* Process-wide bandwidth control: open the context once, report bytes as
 * they are sent, and ask before sending whether the measured rate is still
 * within the limit. Also the MAC address query. Any thread may call these;
 * DEDOVIzerClose must not overlap other calls of this group. */
#pragma once

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "DEDovIzerDefine.h"

/* Creates the context with count channels (0 means 1): ZB_OK, or
 * ZB_E_FAILED when it is open already or memory runs out. */
ZB_EXTERN_C DEDOVIZER_API int DEDOVIzerOpen(unsigned int count);
/* Destroys the context if open; ZB_OK always. */
ZB_EXTERN_C DEDOVIZER_API int DEDOVIzerClose(void);

/* Store a per-channel rate: ZB_OK, or ZB_E_FAILED when not open or index
 * out of range. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRSetBitRateRecv(int index, unsigned int rate);
ZB_EXTERN_C DEDOVIZER_API int VEDIRSetBitRateSend(int index, unsigned int rate);
/* Limits in units of 1024 bits per second (values below 2^22): ZB_OK, or
 * ZB_E_FAILED when not open. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRSetBandWidthTotal(unsigned int value);
ZB_EXTERN_C DEDOVIZER_API int VEDIRSetBandWidthPlay(unsigned int value);

/* Report bytes sent at time (ms, 0 = now): ZB_OK, or ZB_E_FAILED when not
 * open. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRSendUpdate(unsigned int bytes, unsigned int time);
ZB_EXTERN_C DEDOVIZER_API int VEDIRPlayUpdate(unsigned int bytes, unsigned int time);
/* True when sending is allowed at time (0 = now); true when not open.
 * Playback is held back by its own limit and by the total. */
ZB_EXTERN_C DEDOVIZER_API bool VEDIRSendCheck(unsigned int time);
ZB_EXTERN_C DEDOVIZER_API bool VEDIRPlayCheck(unsigned int time);

/* Hardware address of the first adapter whose description contains
 * description (null or "" matches the first adapter), as a little-endian
 * number (address byte 0 lowest); 0 when none matches. Prints each adapter
 * looked at. On Linux the description is the interface name. */
ZB_EXTERN_C DEDOVIZER_API unsigned long long VEDIRGetMACAddress(const char* description);
