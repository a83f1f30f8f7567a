/* TCP port proxy: each proxy listens on a local port (all IPv4 interfaces)
 * and forwards every accepted connection to a fixed remote address, counted
 * against the bandwidth context's total sending limit while it is open.
 * Any thread may call these; they serialise on the process's proxy mutex. */
#pragma once

#include "DEDovIzerDefine.h"

/* Takes one reference on the proxy manager, creating it on the first:
 * ZB_OK. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyInitialize(void);
/* Drops one reference; the last one destroys every proxy and connection:
 * ZB_OK. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyInvalidate(void);
/* Forwards localPort to address (IPv4/IPv6 literal or host name) and
 * remotePort: ZB_OK; ZB_E_STATE no manager; ZB_E_PROXY_EXISTS a proxy on
 * localPort exists; ZB_E_BAD_ADDRESS the address is not valid. The listener
 * is opened at once and, when the port is taken, retried every 10 s. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyCreate(unsigned short localPort, const char* address,
                                               unsigned short remotePort);
/* Closes the proxy on localPort with its connections: ZB_OK; ZB_E_STATE no
 * manager; ZB_E_NOT_FOUND no proxy on localPort. */
ZB_EXTERN_C DEDOVIZER_API int VEDIRProxyDelete(unsigned short localPort);
