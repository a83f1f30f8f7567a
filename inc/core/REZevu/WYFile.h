// IWYFile: one open regular file, owned by the object (the destructor closes
// it). Open, read, write, append, seek, size. One thread at a time per
// object; separate objects are independent.
#pragma once

#include <cstddef>
#include <cstdio>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBObject.h"

class REZEVU_API IWYFile : public CZBObject {
 public:
  IWYFile() = default;
  ~IWYFile() override;
  // A descriptor has one owner: moved, never copied.
  IWYFile(const IWYFile&) = delete;
  IWYFile& operator=(const IWYFile&) = delete;
  IWYFile(IWYFile&& other) noexcept;
  IWYFile& operator=(IWYFile&& other) noexcept;

  // Heap object for holders that keep a pointer: sets file to a new, closed
  // object. flags is reserved (pass 1; all access is binary here). Returns 0,
  // or ZB_E_FAILED when memory runs out (file set to null).
  static int FileCreate(IWYFile*& file, int flags = 1);
  // Closes and destroys file and sets it to null; a null file does nothing.
  static void FileDelete(IWYFile*& file);

  // Opens path with an fopen-style mode: "r", "r+", "w", "w+", "a", "a+"; a
  // 'b' is accepted and ignored, an 'x' (with "w" or "a") refuses a file that
  // exists already. A file created by this call gets the permission bits perm
  // (less the process umask); an existing file's permissions are never changed.
  // Only regular files open. Returns 0; ZB_E_INVALID_ARG for a null path or a
  // bad mode; ZB_E_STATE when already open; ZB_E_NOT_FOUND when the file does
  // not exist (or exists with 'x'); ZB_E_FAILED for any other failure.
  int Open(const char* path, const char* mode, unsigned int perm = 0666);
  // Closes the file; 0, or ZB_E_STATE when none is open.
  int Close();
  bool IsOpen() const { return m_fd >= 0; }
  // The descriptor, for calls that take one (sendfile); -1 when not open.
  // It stays owned by the object.
  int GetHandle() const { return m_fd; }

  // Reads up to size bytes (at most INT_MAX) from the position;
  // returns the count, 0 at the end of the file, ZB_E_READ on a read
  // error, ZB_E_STATE when not open.
  int Read(void* buffer, size_t size);
  // Writes all size bytes (at most INT_MAX; at the end of the file in an append
  // mode); returns size, ZB_E_WRITE on a write error, ZB_E_STATE when not open.
  int Write(const void* data, size_t size);
  // Moves the position (whence SEEK_SET, SEEK_CUR or SEEK_END); returns the
  // new position, ZB_E_FAILED on failure, ZB_E_STATE when not open.
  long long Seek(long long offset, int whence = SEEK_SET);
  // Size of the open file in bytes; ZB_E_FAILED on failure, ZB_E_STATE when not open.
  long long GetLength() const;

 private:
  // One write call of the platform (retried when interrupted): the bytes it
  // took, or <= 0 when it failed. Write loops on it until all are out.
  long long WriteSome(const char* data, size_t size);

  int m_fd = -1;
};
