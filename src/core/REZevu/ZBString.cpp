/*
 * A growable byte string that tracks its length, so data may contain zero bytes. Appending asks
 * AllocBuffer for room, writes at the returned tail and then calls Add to count the bytes. m_size
 * leaves out the terminator, for which Reserve allocates one byte more; once a buffer exists, a
 * zero follows the content.
 */
#include "REZevu/ZBString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "REZevu/ZBError.h"

CZBString::CZBString(const char* text) { AppendSTR(text); }

CZBString::CZBString(const CZBString& other) { AppendDAT(other.GetData(), other.m_length); }

CZBString::CZBString(CZBString&& other) noexcept { Swap(other); }

CZBString& CZBString::operator=(const CZBString& other) {
  if (this != &other) {
    Empty();
    AppendDAT(other.GetData(), other.m_length);
  }
  return *this;
}

CZBString& CZBString::operator=(CZBString&& other) noexcept {
  if (this != &other) {
    // Freed before the swap, so other ends up empty and not with this string's old buffer.
    Clear();
    Swap(other);
  }
  return *this;
}

CZBString::~CZBString() { std::free(m_data); }

bool CZBString::Reserve(size_t size) {
  // The m_data test makes Reserve(0) on a fresh string allocate the terminator's byte.
  if (size <= m_size && m_data) return true;
  char* p = static_cast<char*>(std::realloc(m_data, size + 1));
  // The old buffer is still valid and owned after a failed realloc, so the string is unchanged.
  if (!p) return false;
  m_data = p;
  m_size = size;
  m_data[m_length] = '\0';
  return true;
}

bool CZBString::Init(size_t size) { return Reserve(size); }

char* CZBString::AllocBuffer(size_t room) {
  if (GetSpace() < room || !m_data) {
    size_t want = m_length + room;
    // Growing by half keeps repeated small appends cheap: with 100 of 100 bytes used, 10 more give
    // 150, while 80 more give 180.
    size_t grown = m_size + m_size / 2;
    if (!Reserve(want > grown ? want : grown)) return nullptr;
  }
  return m_data + m_length;
}

// Counts bytes already written at AllocBuffer's tail, limited to the space there is.
size_t CZBString::Add(size_t n) {
  if (n > GetSpace()) n = GetSpace();
  m_length += n;
  if (m_data) m_data[m_length] = '\0';
  return n;
}

void CZBString::Flush(size_t n) {
  if (n >= m_length) {
    Empty();
    return;
  }
  // The ranges can overlap, hence memmove: Flush(2) on "abcdef" leaves "cdef".
  std::memmove(m_data, m_data + n, m_length - n);
  m_length -= n;
  m_data[m_length] = '\0';
}

void CZBString::Cut(size_t length) {
  if (length >= m_length) return;
  m_length = length;
  m_data[m_length] = '\0';
}

void CZBString::Empty() {
  m_length = 0;
  if (m_data) m_data[0] = '\0';
}

void CZBString::Clear() {
  std::free(m_data);
  m_data = nullptr;
  m_length = m_size = 0;
}

void CZBString::Swap(CZBString& other) noexcept {
  std::swap(m_data, other.m_data);
  std::swap(m_length, other.m_length);
  std::swap(m_size, other.m_size);
}

int CZBString::AppendV(const char* format, va_list args) {
  if (!format) return ZB_E_FAILED;
  // The measuring pass uses up its va_list, and args is still needed for the writing pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return ZB_E_FAILED;
  char* tail = AllocBuffer(static_cast<size_t>(n));
  if (!tail) return ZB_E_FAILED;
  std::vsnprintf(tail, static_cast<size_t>(n) + 1, format, args);
  Add(static_cast<size_t>(n));
  return n;
}

int CZBString::Append(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = AppendV(format, args);
  va_end(args);
  return n;
}

int CZBString::AppendSTR(const char* text) { return text ? AppendDAT(text, std::strlen(text)) : 0; }

int CZBString::AppendDAT(const void* data, size_t length) {
  if (!data || length == 0) return 0;
  char* tail = AllocBuffer(length);
  if (!tail) return ZB_E_FAILED;
  std::memcpy(tail, data, length);
  Add(length);
  return static_cast<int>(length);
}

CZBString& CZBString::operator+=(const char* text) {
  AppendSTR(text);
  return *this;
}

CZBString& CZBString::operator+=(const CZBString& other) {
  if (&other == this) {
    // Growing could move the buffer while it is being read, so a copy is appended.
    CZBString copy(other);
    AppendDAT(copy.GetData(), copy.m_length);
  } else {
    AppendDAT(other.GetData(), other.m_length);
  }
  return *this;
}

char* CZBString::Clone(const char* text) { return text ? Clone(text, std::strlen(text)) : nullptr; }

// The result comes from malloc and is the caller's to release with Free.
char* CZBString::Clone(const char* data, size_t length) {
  if (!data) return nullptr;
  char* p = static_cast<char*>(std::malloc(length + 1));
  if (!p) return nullptr;
  std::memcpy(p, data, length);
  p[length] = '\0';
  return p;
}

void CZBString::Free(char* text) { std::free(text); }

bool CZBString::IsEmpty(const char* text) { return !text || !*text; }

bool CZBString::IsEqual(const char* a, const char* b) {
  // Null equals only null, not an empty string.
  if (!a || !b) return a == b;
  return strcasecmp(a, b) == 0;
}
