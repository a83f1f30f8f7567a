/* TCP port proxy: each proxy listens on a local port (all IPv4 interfaces)
 * and forwards every accepted connection to a fixed remote address, counted
 * against the bandwidth context's total sending limit while it is open.
 * Any thread may call these; they serialise on the process's proxy mutex. */
#pragma once

#include "DEDovIzerDefine.h"

/* Takes one reference on the proxy manager, creating it on the first: 0. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyInitialize(void);
/* Drops one reference; the last one destroys every proxy and connection: 0. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyInvalidate(void);
/* Forwards localPort to address (IPv4/IPv6 literal or host name) and
 * remotePort: 0; -7 no manager; -27 a proxy on localPort exists; -25 the
 * address is not valid. The listener is opened at once and, when the port is
 * taken, retried every 10 s. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyCreate(unsigned short localPort, const char* address,
                                               unsigned short remotePort);
/* Closes the proxy on localPort with its connections: 0; -7 no manager; -11
 * no proxy on localPort. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyDelete(unsigned short localPort);
