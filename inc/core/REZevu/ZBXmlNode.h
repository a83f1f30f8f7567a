// CZBXmlNode: a small XML document: parse text, find elements by name, set
// element texts, serialise, and escape text for XML. One thread at a time
// per object; copies are deep, so separate objects are independent.
#pragma once

#include <cstddef>
#include <memory>

#include "REZevu/ZBDefine.h"
#include "REZevu/ZBObject.h"
#include "REZevu/ZBString.h"

class REZEVU_API CZBXmlNode : public CZBObject {
 public:
  // An empty document.
  CZBXmlNode();
  CZBXmlNode(const CZBXmlNode& other);
  CZBXmlNode& operator=(const CZBXmlNode& other);
  CZBXmlNode(CZBXmlNode&& other) noexcept;
  CZBXmlNode& operator=(CZBXmlNode&& other) noexcept;
  ~CZBXmlNode() override;

  // Replaces the document by the one in text (length bytes; no DTDs or
  // external entities are read). Returns 0, ZB_E_BAD_DATA for text that
  // is not well-formed XML, ZB_E_FAILED when memory runs out; on
  // failure the document is empty.
  int ParseXml(const char* text, size_t length);
  // Empties the document and gives it a root element called name.
  bool CreateRoot(const char* name);
  // Name of the root element, or null for an empty document.
  const char* GetRootName() const;
  // Text of the first element called name, searched depth-first from the
  // root (the root included); "" for an element without text, null when
  // there is none. Valid until the document changes.
  const char* FindNode(const char* name) const;
  // Sets the text of the first element called name, adding it as the last
  // child of the root when there is none. False without a root element.
  bool SetNode(const char* name, const char* text);
  // Appends the document, with an XML declaration, to out; returns the
  // bytes appended or ZB_E_FAILED.
  int BuildXml(CZBString& out) const;
  void Clear();

  // Appends text escaped for XML content and attribute values (& < > " ')
  // to out; returns the bytes appended or ZB_E_FAILED.
  static int MakeXMLString(CZBString& out, const char* text);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
