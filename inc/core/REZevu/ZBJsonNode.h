// IZBJsonNode: one JSON object (or, after MakeArray, one JSON array),
// parsed from text or built member by member or element by element, and
// serialised back to text. One thread at a time per object; copies are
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

  // Objects and arrays inside: SetNode stores a copy of value (an object or
  // an array) as the member; GetNode copies a member that is an object or
  // an array into value. False on a null name, a missing member or one of
  // another type (value unchanged), or when memory runs out.
  bool SetNode(const char* name, const IZBJsonNode& value);
  bool GetNode(const char* name, IZBJsonNode& value) const;

  // Arrays. MakeArray replaces the node by an empty array (left unchanged
  // when memory runs out); Build then writes "[...]". The member calls above are false on an array, and the
  // element calls below false on an object.
  void MakeArray();
  bool IsArray() const;
  // Elements of an array, members of an object.
  size_t GetCount() const;
  // Appends an element: a copy of an object or array node, a string (null
  // stores ""), a number or a boolean. False on an object or when memory
  // runs out.
  bool Append(const IZBJsonNode& element);
  bool Append(const char* value);
  bool Append(int value);
  bool Append(unsigned int value);
  bool Append(bool value);
  // Reads element index (from 0) as Exchange reads a member: false, with
  // value unchanged, past the end, on an object, or for an element of
  // another type or out of range.
  bool GetAt(size_t index, IZBJsonNode& value) const;
  bool GetAt(size_t index, CZBString& value) const;
  bool GetAt(size_t index, int& value) const;
  bool GetAt(size_t index, unsigned int& value) const;
  bool GetAt(size_t index, bool& value) const;
  // The element's text while the node is not changed; null past the end or
  // when the element is not a string.
  const char* GetStringAt(size_t index) const;

 private:
  friend struct JsonNodeAccess;
  // Stores make()'s value as member name: false on a null name, an array
  // or when memory runs out. The one write path of every member setter.
  template <class Make>
  bool Store(const char* name, Make make);
  template <class T>
  bool ExchangeMember(const char* name, T& value, bool build);
  template <class T>
  bool AppendValue(T&& value);

  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
