/*
 * Keeps an atomic reference count; AddRef and Release return the new count, and Release deletes
 * nothing here.
 */
#include "REZevu/ZBObject.h"

CZBObject::~CZBObject() = default;
IZBRef::~IZBRef() = default;

int IZBRef::AddRef() { return m_ref.fetch_add(1, std::memory_order_relaxed) + 1; }

int IZBRef::Release() { return m_ref.fetch_sub(1, std::memory_order_acq_rel) - 1; }

int IZBRef::GetRef() { return m_ref.load(std::memory_order_acquire); }
