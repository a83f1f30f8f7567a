// CZBHTTPAuthen holds a user name and password and converts them to and from
// an HTTP Basic authorization value ("Basic " + Base64 of "user:password"),
// and answers a server's Digest challenge (MD5, SHA-256 and SHA-512-256,
// their -sess forms, qop "auth" or the older form without qop). One thread
// at a time per object.
#pragma once

#include <string>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBString.h"

class REZEVU_API CZBHTTPAuthen : public CZBObject {
 public:
  CZBHTTPAuthen() = default;
  CZBHTTPAuthen(const char* user, const char* password) { SetUser(user, password); }

  // Stores copies; null is taken as "". False when memory runs out.
  bool SetUser(const char* user, const char* password);
  const char* GetUser() const { return m_user.c_str(); }
  const char* GetPassword() const { return m_password.c_str(); }
  // True when a user name is set.
  bool IsSet() const { return !m_user.empty(); }
  void Clear();

  // Appends "Basic <base64(user:password)>" to out. False without a user
  // name, for a user name holding ':' or when memory runs out.
  bool BuildBasic(CZBString& out) const;
  // Reads an Authorization value "Basic <base64>" (scheme without case,
  // spaces around the token allowed) into user and password. False, with
  // nothing changed, for another scheme, text that is not Base64, or a
  // decoded text without ':' or with control bytes.
  bool ParseBasic(const char* authorization);

  // What a WWW-Authenticate value (one or more challenges, comma-separated)
  // asks a client for: Digest when a Digest challenge can be answered (or
  // when only Digest is offered), else Basic when offered.
  enum Scheme { kSchemeNone = 0, kSchemeBasic = 1, kSchemeDigest = 2 };
  static Scheme ChallengeScheme(const char* challenges);

  // Appends the Authorization value answering the Digest challenge in
  // challenges for a request of method and uri (the request target as sent,
  // query included). Of several Digest challenges the strongest algorithm
  // wins (SHA-512-256, SHA-256, MD5). nc is the count of requests made with
  // this nonce (1 for the first); cnonce the client's nonce (null: a random
  // one). With qop the value carries qop=auth, nc and cnonce; a challenge
  // without qop gets the older form without them. False, with the reason
  // in ZBErrorReason, without a user name, when no Digest challenge can be
  // answered (unknown algorithm, qop without "auth", no realm or nonce),
  // or when memory runs out; out is then unchanged.
  bool BuildDigest(CZBString& out, const char* challenges, const char* method, const char* uri,
                   unsigned int nc = 1, const char* cnonce = nullptr) const;
  // The answer to challenges: BuildDigest when a Digest challenge is
  // offered, else BuildBasic when Basic is. False when neither can be built
  // (the reason in ZBErrorReason).
  bool BuildAnswer(CZBString& out, const char* challenges, const char* method, const char* uri,
                   unsigned int nc = 1, const char* cnonce = nullptr) const;

 private:
  std::string m_user;
  std::string m_password;
};
