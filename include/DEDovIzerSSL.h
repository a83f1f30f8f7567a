// TLS settings of the process: the server certificate and key used by HTTPS
// listeners, and the trust store against which HTTPS and secure WebSocket
// clients verify servers. Any thread; the calls are serialised internally.
#pragma once

#include "DEDovIzerDefine.h"

// Server certificate chain and private key files (PEM). They are read when
// the first HTTPS listener starts, so set them before that; that start
// fails (ZB_E_FAILED, with ZBErrorReason() naming the file and OpenSSL's
// reason) when they cannot be loaded or do not match, and the next start
// reads them again, so a corrected call here takes effect. Once a start
// has loaded them, they stay in use until the library unloads. A null or empty
// argument restores that file's default: the environment variable
// DEDOVIZER_SSL_CERT or DEDOVIZER_SSL_KEY when set, else
// "/mnt/mtd/Config/ssl/servcert.pem" and "/mnt/mtd/Config/ssl/servkey.pem".
// Returns ZB_OK, or ZB_E_FAILED when memory runs out.
ZB_EXTERN_C DEDOVIZER_API int DEDOVIzerSetSSLFiles(const char* cert, const char* key);

// Trust store for verifying servers: a file of CA certificates (PEM) and/or
// a hashed certificate directory. Both null or empty restores the default:
// DEDOVIZER_SSL_CA_FILE / DEDOVIZER_SSL_CA_PATH when either is set, else the
// system's default store. Applies to client connections set up afterwards;
// the files are read then, and a store that does not load trusts nothing: the
// handshake fails and ZBErrorReason() names the file and why it did not load.
// Returns ZB_OK, or ZB_E_FAILED when memory runs out.
ZB_EXTERN_C DEDOVIZER_API int DEDOVIzerSetSSLTrust(const char* caFile, const char* caPath);
