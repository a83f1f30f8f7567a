// The demo's own TLS identity: a per-user state folder (owner-only) holding a
// self-signed certificate for localhost and its key, made on first use.
// Called from the main thread before the HTTPS listener starts.
#pragma once

#include <string>

#include "StateFolder.h"

struct SelfSignedFiles {
  std::string dir;
  std::string cert;
  std::string key;
  bool created = false;  // made by this call rather than found
};

// Makes sure folder exists with mode 0700 and holds cert.pem and key.pem
// (key mode 0600), generating both when either is missing. False with a
// one-line reason in error.
bool EnsureSelfSigned(const std::string& folder, SelfSignedFiles& files, std::string& error);

// True when the PEM certificate and key files load, belong together and the
// certificate has not run out; otherwise false with the reason in error.
bool CheckCertificatePair(const std::string& cert, const std::string& key, std::string& error);
