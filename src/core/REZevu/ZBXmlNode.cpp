/*
 * Wraps a pugixml document that can be parsed from text or built from a new root, then searched
 * and changed by element name and written back as text. The document sits behind m_impl, which may
 * be null after a failed allocation or a move, so each method checks it or creates it anew.
 * Exceptions from allocation are caught here and become a false or ZB_E_FAILED result.
 */
#include "REZevu/ZBXmlNode.h"

#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "REZevu/ZBError.h"

struct CZBXmlNode::Impl {
  pugi::xml_document doc;
};

namespace {

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// Searches depth first in document order and returns the first element with that name, at whatever
// depth, the root included. Names compare exactly, prefix and case too.
pugi::xml_node FindElement(const pugi::xml_node& from, const char* name) {
  if (!from || !name) return pugi::xml_node();
  return from.find_node([name](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
  });
}

}  // namespace

CZBXmlNode::CZBXmlNode() {
  try {
    m_impl.reset(new Impl);
  } catch (...) {
    // Out of memory: the node acts as an empty document and allocates later.
  }
}

CZBXmlNode::CZBXmlNode(const CZBXmlNode& other) : CZBObject(other) {
  *this = other;
}

CZBXmlNode& CZBXmlNode::operator=(const CZBXmlNode& other) {
  if (this == &other) return *this;
  try {
    // The copy is completed aside and then moved in, so a failure halfway leaves m_impl untouched.
    std::unique_ptr<Impl> copy(new Impl);
    if (other.m_impl) copy->doc.reset(other.m_impl->doc);
    m_impl = std::move(copy);
  } catch (...) {
    // Out of memory: keep the old document.
  }
  return *this;
}

CZBXmlNode::CZBXmlNode(CZBXmlNode&& other) noexcept = default;
CZBXmlNode& CZBXmlNode::operator=(CZBXmlNode&& other) noexcept = default;
CZBXmlNode::~CZBXmlNode() = default;

int CZBXmlNode::ParseXml(const char* text, size_t length) {
  if (!text && length > 0) return ZB_E_INVALID_ARG;
  try {
    if (!m_impl) m_impl.reset(new Impl);
    // Default parsing reads no DOCTYPE contents, so no entity can expand.
    pugi::xml_parse_result r = m_impl->doc.load_buffer(text ? text : "", length);
    if (r) return ZB_OK;
    // pugixml keeps the nodes read before an error; the reset drops them, so a failed parse leaves
    // an empty document.
    m_impl->doc.reset();
    return r.status == pugi::status_out_of_memory ? ZB_E_FAILED : ZB_E_BAD_DATA;
  } catch (...) {
    if (m_impl) m_impl->doc.reset();
    return ZB_E_FAILED;
  }
}

bool CZBXmlNode::CreateRoot(const char* name) {
  if (!name || !*name) return false;
  try {
    if (!m_impl) m_impl.reset(new Impl);
    m_impl->doc.reset();
    return m_impl->doc.append_child(name);
  } catch (...) {
    return false;
  }
}

const char* CZBXmlNode::GetRootName() const {
  if (!m_impl) return nullptr;
  pugi::xml_node root = m_impl->doc.document_element();
  return root ? root.name() : nullptr;
}

const char* CZBXmlNode::FindNode(const char* name) const {
  if (!m_impl) return nullptr;
  pugi::xml_node n = FindElement(m_impl->doc, name);
  // Null means there is no such element, while an element without direct text gives "". The
  // pointer leads into the document and must not be used after that node is changed or the
  // document is reset.
  return n ? n.child_value() : nullptr;
}

bool CZBXmlNode::SetNode(const char* name, const char* text) {
  if (!m_impl || !name || !*name) return false;
  try {
    pugi::xml_node root = m_impl->doc.document_element();
    if (!root) return false;
    pugi::xml_node n = FindElement(m_impl->doc, name);
    // The lookup covers the whole tree, but a missing element is added directly under the root.
    if (!n) n = root.append_child(name);
    return n && n.text().set(text ? text : "");
  } catch (...) {
    return false;
  }
}

int CZBXmlNode::BuildXml(CZBString& out) const {
  try {
    StringWriter w;
    if (m_impl) m_impl->doc.save(w, "\t", pugi::format_default, pugi::encoding_utf8);
    // The text is appended to what out already holds, and the result counts only the bytes added.
    return out.AppendDAT(w.text.data(), w.text.size()) < 0 ? ZB_E_FAILED : static_cast<int>(w.text.size());
  } catch (...) {
    return ZB_E_FAILED;
  }
}

void CZBXmlNode::Clear() {
  if (m_impl) m_impl->doc.reset();
}

int CZBXmlNode::MakeXMLString(CZBString& out, const char* text) {
  if (!text) return 0;
  size_t before = out.GetLength();
  // Existing entities are escaped again: "&lt;" becomes "&amp;lt;". For "a<b" the result is 6, one
  // byte each for the letters and four for "&lt;".
  for (const char* p = text; *p; ++p) {
    const char* entity = nullptr;
    switch (*p) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      default:
        break;
    }
    int r = entity ? out.AppendSTR(entity) : out.AppendDAT(p, 1);
    if (r < 0) return ZB_E_FAILED;
  }
  return static_cast<int>(out.GetLength() - before);
}
