// IZBJsonNode: one JSON object, parsed from text or built member by member,
// and serialised back to text. One thread at a time per object; copies are
// deep, so separate objects are independent.
#pragma once

#include <cstddef>
#include <memory>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBString.h"

class REZEVU_API IZBJsonNode : public CZBObject {
 public:
  // An empty object.
  IZBJsonNode();
  IZBJsonNode(const IZBJsonNode& other);
  IZBJsonNode& operator=(const IZBJsonNode& other);
  IZBJsonNode(IZBJsonNode&& other) noexcept;
  IZBJsonNode& operator=(IZBJsonNode&& other) noexcept;
  ~IZBJsonNode() override;

  // Deepest nesting of objects and arrays that Parse takes.
  static constexpr size_t kMaxDepth = 256;

  // Replaces the node by the object in text (length bytes, UTF-8). Returns
  // 0; ZB_E_BAD_DATA when the text is not JSON, not an object or
  // nested deeper than kMaxDepth; ZB_E_FAILED when memory runs out. On
  // failure the node is unchanged.
  int Parse(const char* text, size_t length);
  // Appends the compact text of the object to out; returns the bytes
  // appended or ZB_E_FAILED. Invalid UTF-8 in strings is written as U+FFFD.
  int Build(CZBString& out) const;
  // Back to an empty object.
  void Clear();

  bool HasMember(const char* name) const;
  // The member's text while the node is not changed; null when the member is
  // missing or not a string.
  const char* GetString(const char* name) const;
  // Sets a string member (a null value stores ""); false on a null name or
  // when memory runs out.
  bool SetString(const char* name, const char* value);

  // Exchange: with build true, write value into the member; with build false
  // read the member into value. Reading a missing member, or one of another
  // type or out of range, returns false and leaves value unchanged.
  bool Exchange(const char* name, unsigned int& value, bool build);
  bool Exchange(const char* name, int& value, bool build);
  bool Exchange(const char* name, bool& value, bool build);
  bool Exchange(const char* name, CZBString& value, bool build);
  // A named secret as the member {"name": cipher, "key": key}. This is a
  // plain encoding, not protection: whoever reads the JSON text has the key,
  // so the text must travel over a channel that is itself protected.
  // Reading needs both strings; otherwise false and both stay unchanged.
  bool ExchangePassword(const char* name, CZBString& cipher, CZBString& key, bool build);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
