// CZBHTTPAuthen holds a user name and password and converts them to and from
// an HTTP Basic authorization value ("Basic " + Base64 of "user:password").
// One thread at a time per object.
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

 private:
  std::string m_user;
  std::string m_password;
};
