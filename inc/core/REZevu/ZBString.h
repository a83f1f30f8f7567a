// CZBString is the byte buffer behind every input and output buffer: data,
// length and capacity, with free room at the end that readers fill in place
// (GetSpace / Add) and writers drain from the front (Flush). The data is
// always followed by a NUL byte so text can be read as a C string. One thread
// at a time per object; the statics are thread-safe.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "REZevu/ZBDefine.h"

class REZEVU_API CZBString {
 public:
  CZBString() = default;
  explicit CZBString(const char* text);
  CZBString(const CZBString& other);
  CZBString(CZBString&& other) noexcept;
  CZBString& operator=(const CZBString& other);
  CZBString& operator=(CZBString&& other) noexcept;
  ~CZBString();

  // Make the capacity at least size bytes; contents are kept. False when
  // memory runs out.
  bool Init(size_t size);
  // Make at least room free bytes after the data; returns the write position
  // or null when memory runs out.
  char* AllocBuffer(size_t room);

  char* GetData() { return m_data ? m_data : const_cast<char*>(""); }
  const char* GetData() const { return m_data ? m_data : ""; }
  size_t GetLength() const { return m_length; }
  size_t GetSize() const { return m_size; }
  // Free room after the data, in bytes.
  size_t GetSpace() const { return m_size - m_length; }
  // Write position (data + length); null while no buffer is allocated.
  char* GetTail() { return m_data ? m_data + m_length : nullptr; }

  // Commit n bytes written into the room; clamped to the room. Returns the
  // count committed.
  size_t Add(size_t n);
  // Drop n leading bytes (all when n >= length).
  void Flush(size_t n);
  // Keep the first length bytes (no change when length >= GetLength()).
  void Cut(size_t length);
  void Empty();
  // Free the memory as well.
  void Clear();
  void Swap(CZBString& other) noexcept;

  // Append formatted text; returns the bytes appended or ZB_E_FAILED.
  int Append(const char* format, ...) ZB_FORMAT_PRINTF(2, 3);
  int AppendV(const char* format, va_list args);
  int AppendSTR(const char* text);
  int AppendDAT(const void* data, size_t length);
  CZBString& operator+=(const char* text);
  CZBString& operator+=(const CZBString& other);

  // Heap copy of text (null for null), released with Free.
  static char* Clone(const char* text);
  static char* Clone(const char* data, size_t length);
  static void Free(char* text);
  // True for null or "".
  static bool IsEmpty(const char* text);
  // Case-insensitive ASCII comparison; two nulls are equal, one null is not.
  static bool IsEqual(const char* a, const char* b);

 private:
  bool Reserve(size_t size);

  char* m_data = nullptr;
  size_t m_length = 0;
  size_t m_size = 0;  // capacity, not counting the terminating NUL
};
