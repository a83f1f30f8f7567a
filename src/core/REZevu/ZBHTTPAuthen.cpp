#include "REZevu/ZBHTTPAuthen.h"

#include <strings.h>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <string>

#include "REZevu/ZBError.h"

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

namespace {

// One challenge of a WWW-Authenticate value: its scheme and its
// parameters, names in lower case.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
  const std::string* Param(const char* name) const {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  }
};

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

void SkipSpace(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

std::string Token(const char*& p) {
  const char* from = p;
  while (*p && IsTokenChar(*p)) ++p;
  return std::string(from, static_cast<size_t>(p - from));
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A token or a quoted string (escapes removed); false for neither.
bool Value(const char*& p, std::string& out) {
  if (*p != '"') {
    out = Token(p);
    return !out.empty();
  }
  out.clear();
  for (++p; *p && *p != '"'; ++p) {
    if (*p == '\\' && p[1]) ++p;
    out += *p;
  }
  if (*p != '"') return false;
  ++p;
  return true;
}

// The challenges of a WWW-Authenticate value: "Digest realm="a", nonce=b,
// Basic realm="c"". A token followed by '=' is a parameter of the
// challenge before it; any other token starts the next challenge. Text
// that does not parse ends the list there.
std::vector<Challenge> ParseChallenges(const char* text) {
  std::vector<Challenge> out;
  if (!text) return out;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (!*p) break;
    std::string token = Token(p);
    if (token.empty()) break;
    const char* after = p;
    SkipSpace(after);
    if (*after == '=' && !out.empty()) {
      p = after + 1;
      SkipSpace(p);
      std::string value;
      if (!Value(p, value)) {
        // A token68 ("abc==") or a broken value: skip to the next comma.
        while (*p && *p != ',') ++p;
        continue;
      }
      out.back().params[Lower(token)] = value;
      continue;
    }
    if (*after == '=') break;  // a parameter with no challenge before it
    Challenge c;
    c.scheme = Lower(token);
    out.push_back(c);
    p = after;
  }
  return out;
}

struct Algorithm {
  const char* name;
  const EVP_MD* (*md)();
  int strength;
};

const Algorithm kAlgorithms[] = {
    {"MD5", EVP_md5, 1},
    {"SHA-256", EVP_sha256, 2},
    {"SHA-512-256", EVP_sha512_256, 3},
};

// The algorithm of a Digest challenge (MD5 when it names none) and whether
// it is a -sess form; null for one this class does not know.
const Algorithm* FindAlgorithm(const Challenge& c, bool& sess) {
  const std::string* name = c.Param("algorithm");
  std::string n = name ? Lower(*name) : "md5";
  sess = n.size() > 5 && n.compare(n.size() - 5, 5, "-sess") == 0;
  if (sess) n.resize(n.size() - 5);
  for (const Algorithm& a : kAlgorithms)
    if (Lower(a.name) == n) return &a;
  return nullptr;
}

// Whether a qop list ("auth,auth-int") holds "auth".
bool OffersAuth(const std::string& qop) {
  size_t from = 0;
  while (from <= qop.size()) {
    size_t comma = qop.find(',', from);
    if (comma == std::string::npos) comma = qop.size();
    std::string item = qop.substr(from, comma - from);
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a != std::string::npos && Lower(item.substr(a, b - a + 1)) == "auth") return true;
    from = comma + 1;
  }
  return false;
}

// Lower-case hex of the digest of text; empty on failure.
std::string Hash(const Algorithm& a, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, a.md(), nullptr) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// text as a quoted string.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The username parameter: quoted when it fits a quoted string, else the
// extended form username*=UTF-8''%XX.
std::string UserParam(const std::string& user) {
  bool plain = true;
  for (unsigned char c : user)
    if (c < 0x20 || c >= 0x7f) plain = false;
  if (plain) return "username=" + Quoted(user);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "username*=UTF-8''";
  for (unsigned char c : user) {
    if (IsTokenChar(static_cast<char>(c)) && c != '%' && c != '\'' && c != '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The strongest Digest challenge of list this class can answer, with its
// algorithm; null when there is none.
const Challenge* ChooseDigest(const std::vector<Challenge>& list, const Algorithm*& algorithm, bool& sess) {
  const Challenge* chosen = nullptr;
  algorithm = nullptr;
  for (const Challenge& c : list) {
    bool s;
    const Algorithm* a = c.scheme == "digest" ? FindAlgorithm(c, s) : nullptr;
    if (!a || !c.Param("realm") || !c.Param("nonce")) continue;
    if (c.Param("qop") && !OffersAuth(*c.Param("qop"))) continue;
    if (!algorithm || a->strength > algorithm->strength) {
      chosen = &c;
      algorithm = a;
      sess = s;
    }
  }
  return chosen;
}

// Why no Digest challenge of list can be answered.
void SayWhyNoDigest(const std::vector<Challenge>& list) {
  for (const Challenge& c : list) {
    if (c.scheme != "digest") continue;
    bool sess;
    const std::string* name = c.Param("algorithm");
    if (!FindAlgorithm(c, sess)) {
      ZBSetErrorReason("the server's Digest challenge asks for algorithm %s, which is not supported",
                       name ? name->c_str() : "?");
    } else if (c.Param("qop") && !OffersAuth(*c.Param("qop"))) {
      ZBSetErrorReason("the server's Digest challenge offers qop \"%s\", not \"auth\"",
                       c.Param("qop")->c_str());
    } else {
      ZBSetErrorReason("the server's Digest challenge has no realm or nonce");
    }
    return;
  }
  ZBSetErrorReason("the server asks for no Digest authentication");
}

}  // namespace

CZBHTTPAuthen::Scheme CZBHTTPAuthen::ChallengeScheme(const char* challenges) {
  // Digest when one of its challenges can be answered, else Basic when
  // offered; a Digest challenge that cannot be answered counts when
  // nothing else is offered, so its reason can be given.
  Scheme best = kSchemeNone;
  try {
    std::vector<Challenge> list = ParseChallenges(challenges);
    const Algorithm* algorithm;
    bool sess;
    if (ChooseDigest(list, algorithm, sess)) return kSchemeDigest;
    for (const Challenge& c : list) {
      if (c.scheme == "basic") return kSchemeBasic;
      if (c.scheme == "digest") best = kSchemeDigest;
    }
  } catch (const std::bad_alloc&) {
  }
  return best;
}

bool CZBHTTPAuthen::BuildDigest(CZBString& out, const char* challenges, const char* method, const char* uri,
                                unsigned int nc, const char* cnonce) const {
  if (m_user.empty()) {
    ZBSetErrorReason("Digest authentication needs a user name");
    return false;
  }
  if (!method || !*method || !uri || !*uri) {
    ZBSetErrorReason("Digest authentication needs the request's method and URI");
    return false;
  }
  try {
    std::vector<Challenge> list = ParseChallenges(challenges);
    const Algorithm* algorithm = nullptr;
    bool sess = false;
    const Challenge* chosen = ChooseDigest(list, algorithm, sess);
    if (!chosen) {
      SayWhyNoDigest(list);
      return false;
    }
    const std::string& realm = *chosen->Param("realm");
    const std::string& nonce = *chosen->Param("nonce");
    const bool qop = chosen->Param("qop") != nullptr;
    const std::string* hashUser = chosen->Param("userhash");
    const bool userhash = hashUser && Lower(*hashUser) == "true";

    std::string client;
    if (cnonce && *cnonce) {
      client = cnonce;
    } else {
      unsigned char random[16];
      if (RAND_bytes(random, sizeof random) != 1) {
        ZBSetErrorReason("no random bytes for the client nonce");
        return false;
      }
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char c : random) {
        client += kHex[c >> 4];
        client += kHex[c & 15];
      }
    }
    char count[16];
    std::snprintf(count, sizeof count, "%08x", nc);

    std::string ha1 = Hash(*algorithm, m_user + ":" + realm + ":" + m_password);
    if (sess) ha1 = Hash(*algorithm, ha1 + ":" + nonce + ":" + client);
    std::string ha2 = Hash(*algorithm, std::string(method) + ":" + uri);
    std::string response =
        qop ? Hash(*algorithm, ha1 + ":" + nonce + ":" + count + ":" + client + ":auth:" + ha2)
            : Hash(*algorithm, ha1 + ":" + nonce + ":" + ha2);
    if (ha1.empty() || ha2.empty() || response.empty()) {
      ZBSetErrorReason("the %s digest could not be computed", algorithm->name);
      return false;
    }

    std::string value = "Digest ";
    value += userhash ? "username=" + Quoted(Hash(*algorithm, m_user + ":" + realm)) : UserParam(m_user);
    value += ", realm=" + Quoted(realm) + ", uri=" + Quoted(uri);
    if (chosen->Param("algorithm"))
      value += std::string(", algorithm=") + algorithm->name + (sess ? "-sess" : "");
    value += ", nonce=" + Quoted(nonce);
    if (qop) value += std::string(", nc=") + count + ", cnonce=" + Quoted(client) + ", qop=auth";
    value += ", response=" + Quoted(response);
    if (const std::string* opaque = chosen->Param("opaque")) value += ", opaque=" + Quoted(*opaque);
    if (userhash) value += ", userhash=true";
    if (!out.AllocBuffer(value.size()) || out.AppendDAT(value.data(), value.size()) < 0) {
      ZBSetErrorReason("out of memory");
      return false;
    }
  } catch (const std::bad_alloc&) {
    ZBSetErrorReason("out of memory");
    return false;
  }
  return true;
}

bool CZBHTTPAuthen::BuildAnswer(CZBString& out, const char* challenges, const char* method, const char* uri,
                                unsigned int nc, const char* cnonce) const {
  switch (ChallengeScheme(challenges)) {
    case kSchemeDigest:
      return BuildDigest(out, challenges, method, uri, nc, cnonce);
    case kSchemeBasic:
      if (BuildBasic(out)) return true;
      ZBSetErrorReason(m_user.empty() ? "Basic authentication needs a user name"
                                      : "a Basic user name cannot hold ':'");
      return false;
    default:
      ZBSetErrorReason("the server asks for no authentication scheme this client knows (Basic or Digest)");
      return false;
  }
}
