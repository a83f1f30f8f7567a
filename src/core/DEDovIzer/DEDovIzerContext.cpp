#include "DEDovIzerContext.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "REZevu/ZBAdapter.h"
#include "REZevu/ZBDebug.h"
#include "REZevu/ZBSsl.h"
#include "REZevu/ZBString.h"
#include "VEDIRBandwidth.h"

namespace {

// The control mutex and the singleton it guards, from load to unload.
CZBLock g_controlMutex;
std::shared_ptr<CDEDovIzer> g_context ZB_GUARDED_BY(g_controlMutex);

}  // namespace

int CDEDovIzer::Open(unsigned int count) {
  CZBLockGuard lock(g_controlMutex);
  if (g_context) return ZB_E_FAILED;
  try {
    std::shared_ptr<CDEDovIzer> ctx(new CDEDovIzer());
    ctx->m_count = count ? count : 1;
    // calloc: zeroed pages without touching them, and a clean failure for
    // counts that cannot be allocated.
    ctx->m_sendRates.reset(static_cast<uint32_t*>(std::calloc(ctx->m_count, sizeof(uint32_t))));
    ctx->m_recvRates.reset(static_cast<uint32_t*>(std::calloc(ctx->m_count, sizeof(uint32_t))));
    if (!ctx->m_sendRates || !ctx->m_recvRates) return ZB_E_FAILED;
    CZBSsl::InitSsl();
    g_context = std::move(ctx);
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int CDEDovIzer::Close() {
  CZBLockGuard lock(g_controlMutex);
  g_context.reset();
  return ZB_OK;
}

std::shared_ptr<CDEDovIzer> CDEDovIzer::GetContext() {
  CZBLockGuard lock(g_controlMutex);
  return g_context;
}

CDEDovIzer::~CDEDovIzer() = default;

int CDEDovIzer::SetTable(uint32_t* table, int index, unsigned int rate) {
  CZBLockGuard lock(m_lock);
  if (index < 0 || static_cast<uint32_t>(index) >= m_count) return ZB_E_FAILED;
  table[index] = rate;
  return ZB_OK;
}

int CDEDovIzer::SetBitRateRecv(int index, unsigned int rate) {
  return SetTable(m_recvRates.get(), index, rate);
}

int CDEDovIzer::SetBitRateSend(int index, unsigned int rate) {
  return SetTable(m_sendRates.get(), index, rate);
}

int CDEDovIzer::SetBandWidthTotal(unsigned int value) {
  CZBLockGuard lock(m_lock);
  m_totalLimit.store(value << 10, std::memory_order_relaxed);
  return ZB_OK;
}

int CDEDovIzer::SetBandWidthPlay(unsigned int value) {
  CZBLockGuard lock(m_lock);
  m_playLimit.store(value << 10, std::memory_order_relaxed);
  return ZB_OK;
}

bool CDEDovIzer::SendCheck(unsigned int time) {
  return m_sendMeter.GetRate(time) <= m_totalLimit.load(std::memory_order_relaxed);
}

bool CDEDovIzer::PlayCheck(unsigned int time) {
  // Both limits must hold. With the default limits, a send rate of 50000000 passes the total, but
  // a play rate of 40000000 still fails against 33554432.
  if (!SendCheck(time)) return false;
  return m_playMeter.GetRate(time) <= m_playLimit.load(std::memory_order_relaxed);
}

int DEDOVIzerOpen(unsigned int count) {
  return CDEDovIzer::Open(count);
}

int DEDOVIzerClose(void) {
  return CDEDovIzer::Close();
}

int VEDIRSetBitRateRecv(int index, unsigned int rate) {
  auto ctx = CDEDovIzer::GetContext();
  return ctx ? ctx->SetBitRateRecv(index, rate) : ZB_E_FAILED;
}

int VEDIRSetBitRateSend(int index, unsigned int rate) {
  auto ctx = CDEDovIzer::GetContext();
  return ctx ? ctx->SetBitRateSend(index, rate) : ZB_E_FAILED;
}

int VEDIRSetBandWidthTotal(unsigned int value) {
  auto ctx = CDEDovIzer::GetContext();
  return ctx ? ctx->SetBandWidthTotal(value) : ZB_E_FAILED;
}

int VEDIRSetBandWidthPlay(unsigned int value) {
  auto ctx = CDEDovIzer::GetContext();
  return ctx ? ctx->SetBandWidthPlay(value) : ZB_E_FAILED;
}

int VEDIRSendUpdate(unsigned int bytes, unsigned int time) {
  auto ctx = CDEDovIzer::GetContext();
  return ctx ? ctx->SendUpdate(bytes, time) : ZB_E_FAILED;
}

int VEDIRPlayUpdate(unsigned int bytes, unsigned int time) {
  auto ctx = CDEDovIzer::GetContext();
  return ctx ? ctx->PlayUpdate(bytes, time) : ZB_E_FAILED;
}

bool VEDIRSendCheck(unsigned int time) {
  auto ctx = CDEDovIzer::GetContext();
  // With no open context there is no limit to apply, so the check passes, whereas the setters and
  // updates report failure.
  return ctx ? ctx->SendCheck(time) : true;
}

bool VEDIRPlayCheck(unsigned int time) {
  auto ctx = CDEDovIzer::GetContext();
  return ctx ? ctx->PlayCheck(time) : true;
}

unsigned long long VEDIRGetMACAddress(const char* description) {
  try {
    std::vector<ZBAdapterInfo> adapters;
    if (ZBGetAdapters(adapters) <= 0) return 0;
    for (const ZBAdapterInfo& a : adapters) {
      ZBPrintf("NET-Name = %s, desc = %s\n", a.name, a.desc);
      ZBPrintf("AdapterType: \t%d\n", static_cast<int>(a.type));
      ZBPrintf("IPAddress: \t%s\n", a.ip);
      ZBPrintf("IPMask: \t%s\n", a.mask);
      const unsigned char* m = a.address;
      ZBPrintf("MAC: %02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4], m[5], m[6],
               m[7]);
      // An empty description takes the first adapter; otherwise the first whose desc contains the
      // text, case-sensitively, wins. Adapters after the match are not printed.
      if (CZBString::IsEmpty(description) || std::strstr(a.desc, description)) {
        unsigned long long mac = 0;
        // Packs from the last byte down, so m[0] ends up lowest: 00 11 22 33 44 55 00 00 gives
        // 0x554433221100.
        for (int i = 7; i >= 0; --i) mac = (mac << 8) | m[i];
        return mac;
      }
    }
  } catch (const std::bad_alloc&) {
  }
  // Zero stands for no match as well as for running out of memory.
  return 0;
}
