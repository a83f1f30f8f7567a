// The flat VEDIRQue functions: thin forwarders to the queue's virtual
// operations, with the null-handle results.
#include "NETDataQueue.h"
#include "NETLiveQueue.h"
#include "NETLiveQueueWifi.h"
#include "NETQueDelay.h"
#include "NETQueNormal.h"
#include "REZevu/ZBMemory.h"
#include "VEDIRQueue.h"

namespace {
// The cast is right only for a pointer that was an INETDataQueue* when it became a void*.
// VEDIRQueCreate keeps to that by storing its base pointer, not the derived one.
INETDataQueue* Q(void* handle) {
  return static_cast<INETDataQueue*>(handle);
}
}  // namespace

// Clears *handle before looking at the type, so after an unsupported type or a failed allocation
// the caller finds null there and no stale queue. On success the caller owns the queue until
// VEDIRQueDelete.
int VEDIRQueCreate(void** handle, unsigned int type) {
  if (!handle) return ZB_E_INVALID_ARG;
  *handle = nullptr;
  INETDataQueue* queue = nullptr;
  switch (type) {
    case VEDIR_QUE_LIVE:
    case VEDIR_QUE_PACED:
      // Live and paced queues share one class; the type passed on is what tells the two apart.
      queue = ZBNew<INETLiveQueue>(type);
      break;
    case VEDIR_QUE_DELAY:
      queue = ZBNew<INETQueDelay>();
      break;
    case VEDIR_QUE_WIFI:
      queue = ZBNew<INETLiveQueueWifi>();
      break;
    case VEDIR_QUE_NORMAL:
      queue = ZBNew<INETQueNormal>();
      break;
    default:
      return ZB_E_UNSUPPORTED;
  }
  if (!queue) return ZB_E_FAILED;
  *handle = queue;
  return ZB_OK;
}

int VEDIRQueDelete(void* handle) {
  if (!handle) return ZB_E_NULL_HANDLE;
  // The caller's copy of the handle is not cleared, so it must not be used again.
  delete Q(handle);
  return ZB_OK;
}

int VEDIRQueSetLimit(void* handle, unsigned int limit) {
  return handle ? Q(handle)->SetLimit(limit) : ZB_E_NULL_HANDLE;
}

int VEDIRQueReset(void* handle) {
  return handle ? Q(handle)->Reset() : ZB_E_NULL_HANDLE;
}

int VEDIRQueClear(void* handle) {
  return handle ? Q(handle)->Clear() : ZB_E_NULL_HANDLE;
}

int VEDIRQueEnable(void* handle, bool enable) {
  return handle ? Q(handle)->Enable(enable) : ZB_E_NULL_HANDLE;
}

int VEDIRQuePut(void* handle, CPacket* packet) {
  return handle ? Q(handle)->Put(packet) : ZB_E_NULL_HANDLE;
}

int VEDIRQueGet(void* handle, CPacket** packet) {
  // The handle is tested before the output pointer: with both null the answer is ZB_E_NULL_HANDLE.
  if (!handle) return ZB_E_NULL_HANDLE;
  return packet ? Q(handle)->Get(*packet) : ZB_E_INVALID_ARG;
}

int VEDIRQueGetIFrame(void* handle, CPacket** packet) {
  if (!handle) return ZB_E_NULL_HANDLE;
  return packet ? Q(handle)->GetIFrame(*packet) : ZB_E_INVALID_ARG;
}

bool VEDIRQueIsEnabled(void* handle) {
  return handle ? Q(handle)->IsEnabled() : false;
}

int VEDIRQueGetNum(void* handle, bool videoOnly) {
  // A null handle counts as zero packets, not as an error code.
  return handle ? Q(handle)->GetNum(videoOnly) : 0;
}

int VEDIRQueSetDelay(void* handle, unsigned int delay) {
  return handle ? Q(handle)->SetDelay(delay) : ZB_E_NULL_HANDLE;
}

int VEDIRQueGetQState(void* handle) {
  return handle ? Q(handle)->GetQState() : 0;
}

int VEDIRQueSetDropLevel(void* handle, int level) {
  return handle ? Q(handle)->SetDropLevel(level) : 0;
}

int VEDIRQueGetDropLevel(void* handle) {
  return handle ? Q(handle)->GetDropLevel() : 0;
}

// Needs no handle: it sets the class-wide default, while VEDIRQueSetLimit addresses one queue.
int VEDIRSetPacketLimit(unsigned int limit) {
  INETDataQueue::SetDefaultLimit(limit);
  return ZB_OK;
}
