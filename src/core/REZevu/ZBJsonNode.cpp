/*
 * Keeps one JSON object in memory and moves named values between it and plain C++ variables. Text
 * comes in through Parse, which replaces the whole object, and goes out through Build, while the
 * Exchange overloads let one call site both store and load a field, chosen by the build flag. The
 * state sits behind m_impl, and a null m_impl reads as an empty object until the next store
 * allocates it. Parsing, building and storing turn exceptions into return values.
 */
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
  const Json* m = Member(m_impl ? &m_impl->value : nullptr, name);
  // Points into the stored string, so it lasts only until that member or the node's contents
  // change. Text after an embedded zero byte is not visible this way.
  return m && m->is_string() ? m->get_ref<const std::string&>().c_str() : nullptr;
}

bool IZBJsonNode::SetString(const char* name, const char* value) {
  if (!name) return false;
  try {
    if (!m_impl) m_impl.reset(new Impl);
    m_impl->value[name] = value ? value : "";
    return true;
  } catch (...) {
    return false;
  }
}

// With build set, value is stored under name, replacing any member there. Otherwise value is
// loaded, and it stays unchanged when the result is false.
bool IZBJsonNode::Exchange(const char* name, unsigned int& value, bool build) {
  if (!name) return false;
  try {
    if (build) {
      if (!m_impl) m_impl.reset(new Impl);
      m_impl->value[name] = value;
      return true;
    }
    const Json* m = Member(m_impl ? &m_impl->value : nullptr, name);
    // Parsed -1 and 1.0 fail this type test; 4294967296 passes it but fails the range test where
    // unsigned int has 32 bits.
    if (!m || !m->is_number_unsigned()) return false;
    auto v = m->get<unsigned long long>();
    if (v > UINT_MAX) return false;
    value = static_cast<unsigned int>(v);
    return true;
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::Exchange(const char* name, int& value, bool build) {
  if (!name) return false;
  try {
    if (build) {
      if (!m_impl) m_impl.reset(new Impl);
      m_impl->value[name] = value;
      return true;
    }
    const Json* m = Member(m_impl ? &m_impl->value : nullptr, name);
    if (!m || !m->is_number_integer()) return false;
    // Unsigned values are checked before any signed conversion: 18446744073709551615 read as long
    // long would become -1 and pass the range test below.
    if (m->is_number_unsigned()) {
      auto v = m->get<unsigned long long>();
      if (v > static_cast<unsigned long long>(INT_MAX)) return false;
      value = static_cast<int>(v);
      return true;
    }
    auto v = m->get<long long>();
    if (v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::Exchange(const char* name, bool& value, bool build) {
  if (!name) return false;
  try {
    if (build) {
      if (!m_impl) m_impl.reset(new Impl);
      m_impl->value[name] = value;
      return true;
    }
    const Json* m = Member(m_impl ? &m_impl->value : nullptr, name);
    // Only JSON true and false load; 0, 1 and "true" are refused.
    if (!m || !m->is_boolean()) return false;
    value = m->get<bool>();
    return true;
  } catch (...) {
    return false;
  }
}

bool IZBJsonNode::Exchange(const char* name, CZBString& value, bool build) {
  if (!name) return false;
  try {
    if (build) {
      if (!m_impl) m_impl.reset(new Impl);
      // The explicit length keeps embedded zero bytes.
      m_impl->value[name] = std::string(value.GetData(), value.GetLength());
      return true;
    }
    const Json* m = Member(m_impl ? &m_impl->value : nullptr, name);
    if (!m || !m->is_string()) return false;
    const std::string& s = m->get_ref<const std::string&>();
    // Filled aside and swapped in, so a failed append leaves value as it was.
    CZBString text;
    if (text.AppendDAT(s.data(), s.size()) < 0) return false;
    value.Swap(text);
    return true;
  } catch (...) {
    return false;
  }
}

// Stores the pair as one nested object, cipher under "name" and key under "key", and loads it only
// if both are strings.
bool IZBJsonNode::ExchangePassword(const char* name, CZBString& cipher, CZBString& key, bool build) {
  if (!name) return false;
  try {
    if (build) {
      if (!m_impl) m_impl.reset(new Impl);
      Json secret = Json::object();
      secret["name"] = std::string(cipher.GetData(), cipher.GetLength());
      secret["key"] = std::string(key.GetData(), key.GetLength());
      m_impl->value[name] = std::move(secret);
      return true;
    }
    const Json* m = Member(m_impl ? &m_impl->value : nullptr, name);
    // Member accepts a null or non-object m, so a missing or mistyped entry ends in the check
    // below.
    const Json* c = Member(m, "name");
    const Json* k = Member(m, "key");
    if (!c || !k || !c->is_string() || !k->is_string()) return false;
    const std::string& cs = c->get_ref<const std::string&>();
    const std::string& ks = k->get_ref<const std::string&>();
    // Both copies must succeed before either swap, so the caller never holds a new cipher with an
    // old key.
    CZBString ctext, ktext;
    if (ctext.AppendDAT(cs.data(), cs.size()) < 0 || ktext.AppendDAT(ks.data(), ks.size()) < 0) return false;
    cipher.Swap(ctext);
    key.Swap(ktext);
    return true;
  } catch (...) {
    return false;
  }
}
