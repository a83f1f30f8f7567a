/*
 * Builds and reads HTTP Basic credentials, the word "Basic" followed by the Base64 form of
 * user:password. SetUser or a successful ParseBasic stores the pair, and BuildBasic encodes it. A
 * failed ParseBasic leaves the stored pair as it was.
 */
#include "REZevu/ZBHTTPAuthen.h"

#include <strings.h>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/evp.h>

bool CZBHTTPAuthen::SetUser(const char* user, const char* password) {
  try {
    m_user = user ? user : "";
    m_password = password ? password : "";
  } catch (const std::bad_alloc&) {
    // The user may already be replaced when the password fails, so both are cleared rather than
    // left mismatched.
    Clear();
    return false;
  }
  return true;
}

void CZBHTTPAuthen::Clear() {
  m_user.clear();
  m_password.clear();
}

bool CZBHTTPAuthen::BuildBasic(CZBString& out) const {
  // The reader splits at the first colon: user "a:b" with password "c" would come back as "a" and
  // "b:c".
  if (m_user.empty() || m_user.find(':') != std::string::npos) return false;
  try {
    std::string plain = m_user + ":" + m_password;
    if (plain.size() > 0x10000000) return false;
    // Four characters per started group of 3 bytes, plus the NUL from EVP_EncodeBlock: 5 bytes
    // need 4 * 2 + 1 = 9.
    std::vector<unsigned char> coded(4 * ((plain.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(coded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    if (n < 0) return false;
    if (!out.AllocBuffer(6 + static_cast<size_t>(n))) return false;
    out.AppendSTR("Basic ");
    out.AppendDAT(coded.data(), static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CZBHTTPAuthen::ParseBasic(const char* authorization) {
  if (!authorization) return false;
  const char* p = authorization;
  while (*p == ' ' || *p == '\t') ++p;
  if (strncasecmp(p, "Basic", 5) != 0 || (p[5] != ' ' && p[5] != '\t')) return false;
  p += 5;
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = std::strlen(p);
  while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  // Whole quanta of the standard alphabet only: EVP_DecodeBlock skips
  // white space and would accept more than a credential token.
  if (n == 0 || n % 4 != 0 || n > 0x10000000) return false;
  size_t pad = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Once a '=' is seen, only another may follow: "QQ==" passes, "QQ=Q" does not.
    if (c == '=' && i >= n - 2) {
      ++pad;
    } else if (!alpha || pad) {
      return false;
    }
  }
  try {
    std::vector<unsigned char> plain(n / 4 * 3 + 1);
    int len = EVP_DecodeBlock(plain.data(), reinterpret_cast<const unsigned char*>(p), static_cast<int>(n));
    if (len < 0 || static_cast<size_t>(len) < pad) return false;
    len -= static_cast<int>(pad);  // EVP_DecodeBlock counts padding as zero bytes
    std::string text(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(len));
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    // Refuses control characters, NUL included. The unsigned type matters: as signed chars, UTF-8
    // bytes would be negative and fail the test.
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) return false;
    }
    std::string user = text.substr(0, colon);
    std::string password = text.substr(colon + 1);
    // Swapping cannot throw, so user and password change together or not at all.
    m_user.swap(user);
    m_password.swap(password);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
