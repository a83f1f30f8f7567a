#include "REZevu/ZBJsonNode.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <string>

#include "REZevu/ZBError.h"

using Json = nlohmann::json;

struct IZBJsonNode::Impl {
  // Stays a JSON object: Parse refuses other top-level types, and the stores below index it by
  // name, which throws on an array, string or number.
  Json value = Json::object();
};

namespace {

// The member, or null when the name is null, missing or the node is absent.
const Json* Member(const Json* object, const char* name) {
  // The type test also covers nested lookups, where the member found may be a string or number
  // instead of an object.
  if (!object || !name || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// Nesting depth of objects and arrays in text, skipping strings. Parsed
// values are later walked recursively (serialising), so deep nesting is
// refused before it is parsed.
size_t NestingDepth(const char* text, size_t length) {
  // For {"a":[1,{"b":"[["}]} the depth goes 1, 2, 3 and the brackets inside the string add
  // nothing, so the result is 3.
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (in_string) {
      // Skip the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Closers at depth 0 are ignored below, since the unsigned counter would wrap; the parser
      // rejects such text itself.
      if (++depth > deepest) deepest = depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Element index of an array, or null.
const Json* Element(const Json* array, size_t index) {
  if (!array || !array->is_array() || index >= array->size()) return nullptr;
  return &(*array)[index];
}

// A member or element read into value; false (value unchanged) when v is
// null, of another type or out of range.
bool Read(const Json* v, unsigned int& value) {
  if (!v || !v->is_number_unsigned()) return false;
  auto n = v->get<unsigned long long>();
  if (n > UINT_MAX) return false;
  value = static_cast<unsigned int>(n);
  return true;
}

bool Read(const Json* v, int& value) {
  if (!v || !v->is_number_integer()) return false;
  if (v->is_number_unsigned()) {
    auto n = v->get<unsigned long long>();
    if (n > static_cast<unsigned long long>(INT_MAX)) return false;
    value = static_cast<int>(n);
    return true;
  }
  auto n = v->get<long long>();
  if (n < INT_MIN || n > INT_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

bool Read(const Json* v, bool& value) {
  if (!v || !v->is_boolean()) return false;
  value = v->get<bool>();
  return true;
}

bool Read(const Json* v, CZBString& value) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  CZBString text;
  if (text.AppendDAT(s.data(), s.size()) < 0) return false;
  value.Swap(text);
  return true;
}

// The JSON value of what Exchange writes.
template <class T>
Json ToJson(const T& v) {
  return Json(v);
}
Json ToJson(const CZBString& v) {
  return Json(std::string(v.GetData(), v.GetLength()));
}

const char* StringOf(const Json* v) {
  return v && v->is_string() ? v->get_ref<const std::string&>().c_str() : nullptr;
}

}  // namespace

IZBJsonNode::IZBJsonNode() {
  try {
    m_impl.reset(new Impl);
  } catch (...) {
    // Out of memory: the node acts as an empty object and allocates later.
  }
}

IZBJsonNode::IZBJsonNode(const IZBJsonNode& other) : CZBObject(other) {
  try {
    m_impl.reset(other.m_impl ? new Impl(*other.m_impl) : new Impl);
  } catch (...) {
    m_impl.reset();
  }
}

IZBJsonNode& IZBJsonNode::operator=(const IZBJsonNode& other) {
  if (this != &other) {
    try {
      // Built aside first, so a throw here leaves m_impl untouched.
      std::unique_ptr<Impl> copy(other.m_impl ? new Impl(*other.m_impl) : new Impl);
      m_impl = std::move(copy);
    } catch (...) {
      // Out of memory: keep the old contents.
    }
  }
  return *this;
}

// A moved-from node is left with a null m_impl and stays usable as an empty object.
IZBJsonNode::IZBJsonNode(IZBJsonNode&& other) noexcept = default;
IZBJsonNode& IZBJsonNode::operator=(IZBJsonNode&& other) noexcept = default;
IZBJsonNode::~IZBJsonNode() = default;

// On failure the old contents remain. Empty text is not an empty object: it gives ZB_E_BAD_DATA.
int IZBJsonNode::Parse(const char* text, size_t length) {
  if (!text && length > 0) return ZB_E_INVALID_ARG;
  if (length > 0 && NestingDepth(text, length) > kMaxDepth) return ZB_E_BAD_DATA;
  try {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded value
    // instead.
    Json parsed = Json::parse(text, text + length, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return ZB_E_BAD_DATA;
    if (!m_impl) m_impl.reset(new Impl);
    m_impl->value = std::move(parsed);
    return ZB_OK;
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  } catch (...) {
    return ZB_E_BAD_DATA;
  }
}

int IZBJsonNode::Build(CZBString& out) const {
  try {
    // Compact output. Invalid UTF-8 in a stored string is replaced rather than making dump throw.
    // The text is appended to out and its byte count returned.
    std::string text =
        m_impl ? m_impl->value.dump(-1, ' ', false, Json::error_handler_t::replace) : std::string("{}");
    return out.AppendDAT(text.data(), text.size()) < 0 ? ZB_E_FAILED : static_cast<int>(text.size());
  } catch (...) {
    return ZB_E_FAILED;
  }
}

void IZBJsonNode::Clear() {
  if (m_impl) m_impl->value = Json::object();
}

bool IZBJsonNode::HasMember(const char* name) const {
  return Member(m_impl ? &m_impl->value : nullptr, name);
}

const char* IZBJsonNode::GetString(const char* name) const {
  return StringOf(Member(m_impl ? &m_impl->value : nullptr, name));
}

template <class Make>
bool IZBJsonNode::Store(const char* name, Make make) {
  if (!name) return false;
  try {
    if (!m_impl) m_impl.reset(new Impl);
    if (!m_impl->value.is_object()) return false;
    m_impl->value[name] = make();
    return true;
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::SetString(const char* name, const char* value) {
  return Store(name, [value] { return Json(value ? value : ""); });
}

// Writes value into member name (build) or reads the member into value.
template <class T>
bool IZBJsonNode::ExchangeMember(const char* name, T& value, bool build) {
  if (build) return Store(name, [&value] { return ToJson(value); });
  if (!name) return false;
  try {
    return Read(Member(m_impl ? &m_impl->value : nullptr, name), value);
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::Exchange(const char* name, unsigned int& value, bool build) {
  return ExchangeMember(name, value, build);
}

bool IZBJsonNode::Exchange(const char* name, int& value, bool build) {
  return ExchangeMember(name, value, build);
}

bool IZBJsonNode::Exchange(const char* name, bool& value, bool build) {
  return ExchangeMember(name, value, build);
}

bool IZBJsonNode::Exchange(const char* name, CZBString& value, bool build) {
  return ExchangeMember(name, value, build);
}

bool IZBJsonNode::ExchangePassword(const char* name, CZBString& cipher, CZBString& key, bool build) {
  if (build)
    return Store(name, [&cipher, &key] {
      Json secret = Json::object();
      secret["name"] = ToJson(cipher);
      secret["key"] = ToJson(key);
      return secret;
    });
  if (!name) return false;
  try {
    const Json* m = Member(m_impl ? &m_impl->value : nullptr, name);
    const Json* c = Member(m, "name");
    const Json* k = Member(m, "key");
    if (!c || !k || !c->is_string() || !k->is_string()) return false;
    const std::string& cs = c->get_ref<const std::string&>();
    const std::string& ks = k->get_ref<const std::string&>();
    CZBString ctext, ktext;
    if (ctext.AppendDAT(cs.data(), cs.size()) < 0 || ktext.AppendDAT(ks.data(), ks.size()) < 0) return false;
    cipher.Swap(ctext);
    key.Swap(ktext);
    return true;
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::SetNode(const char* name, const IZBJsonNode& value) {
  return Store(name, [&value] { return value.m_impl ? value.m_impl->value : Json::object(); });
}

struct JsonNodeAccess {
  // Copies v into node when it is an object or an array.
  static bool CopyNode(const Json* v, IZBJsonNode& node) {
    if (!v || !v->is_structured()) return false;
    try {
      std::unique_ptr<IZBJsonNode::Impl> copy(new IZBJsonNode::Impl);
      copy->value = *v;
      node.m_impl = std::move(copy);
      return true;
    } catch (...) {
      return false;
    }
  }
};

bool IZBJsonNode::GetNode(const char* name, IZBJsonNode& value) const {
  return JsonNodeAccess::CopyNode(Member(m_impl ? &m_impl->value : nullptr, name), value);
}

void IZBJsonNode::MakeArray() {
  try {
    // Made first: the node changes only once both exist.
    Json array = Json::array();
    if (!m_impl) m_impl.reset(new Impl);
    m_impl->value = std::move(array);
  } catch (...) {
    // Out of memory: the node is unchanged (an empty object if it had
    // nothing yet).
  }
}

bool IZBJsonNode::IsArray() const {
  return m_impl && m_impl->value.is_array();
}

size_t IZBJsonNode::GetCount() const {
  return m_impl ? m_impl->value.size() : 0;
}

template <class T>
bool IZBJsonNode::AppendValue(T&& value) {
  if (!IsArray()) return false;
  try {
    m_impl->value.push_back(Json(std::forward<T>(value)));
    return true;
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::Append(const IZBJsonNode& element) {
  if (!IsArray()) return false;
  try {
    Json copy = element.m_impl ? element.m_impl->value : Json::object();
    m_impl->value.push_back(std::move(copy));
    return true;
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::Append(const char* value) {
  return AppendValue(value ? value : "");
}

bool IZBJsonNode::Append(int value) {
  return AppendValue(value);
}

bool IZBJsonNode::Append(unsigned int value) {
  return AppendValue(value);
}

bool IZBJsonNode::Append(bool value) {
  return AppendValue(value);
}

bool IZBJsonNode::GetAt(size_t index, IZBJsonNode& value) const {
  return JsonNodeAccess::CopyNode(Element(m_impl ? &m_impl->value : nullptr, index), value);
}

bool IZBJsonNode::GetAt(size_t index, CZBString& value) const {
  try {
    return Read(Element(m_impl ? &m_impl->value : nullptr, index), value);
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::GetAt(size_t index, int& value) const {
  return Read(Element(m_impl ? &m_impl->value : nullptr, index), value);
}

bool IZBJsonNode::GetAt(size_t index, unsigned int& value) const {
  return Read(Element(m_impl ? &m_impl->value : nullptr, index), value);
}

bool IZBJsonNode::GetAt(size_t index, bool& value) const {
  return Read(Element(m_impl ? &m_impl->value : nullptr, index), value);
}

const char* IZBJsonNode::GetStringAt(size_t index) const {
  return StringOf(Element(m_impl ? &m_impl->value : nullptr, index));
}
