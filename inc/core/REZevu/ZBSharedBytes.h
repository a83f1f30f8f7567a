// CZBSharedBytes is an immutable, reference-counted block of bytes: made
// once with its contents, then read by as many holders as take a reference
// (one multipart part written to many connections without a copy each).
// AddRef/Release and the reads are safe from any thread; the last Release
// frees it.
#pragma once

#include <cstddef>

#include "REZevu/ZBObject.h"

class CZBString;

class REZEVU_API CZBSharedBytes : public IZBRef {
 public:
  // A copy of length bytes of data (data may be null when length is 0),
  // with one reference for the caller; null when memory runs out.
  static CZBSharedBytes* Create(const void* data, size_t length);
  // A copy of the bytes of data.
  static CZBSharedBytes* Create(const CZBString& data);

  int AddRef() override;
  // At 0 the block is freed; returns the remaining count.
  int Release() override;
  int GetRef() override;

  const unsigned char* GetData() const { return m_data; }
  size_t GetLength() const { return m_length; }

  // Blocks made and not yet released to 0, process-wide (leak checks in
  // tests and diagnostics).
  static int GetLiveCount();

  CZBSharedBytes(const CZBSharedBytes&) = delete;
  CZBSharedBytes& operator=(const CZBSharedBytes&) = delete;

 private:
  explicit CZBSharedBytes(size_t length);
  ~CZBSharedBytes() override;

  const unsigned char* m_data;  // right after the object, same allocation
  size_t m_length;
};
