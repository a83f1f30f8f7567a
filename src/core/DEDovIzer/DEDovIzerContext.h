// CDEDovIzer is the process-wide bandwidth state behind the VEDIR bandwidth
// functions: total and play limits with a meter each, and two per-channel
// rate tables. Any thread; the control mutex guards only the singleton.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "CNETBitRate.h"
#include "REZevu/ZBMutex.h"
#include "REZevu/ZBObject.h"

class CDEDovIzer : public CZBObject {
 public:
  static int Open(unsigned int count);
  static int Close();
  // The open context, or null. The control mutex is held only while the
  // pointer is copied; the shared reference keeps the context alive for the
  // caller even if another thread closes it meanwhile.
  static std::shared_ptr<CDEDovIzer> GetContext();

  CDEDovIzer(const CDEDovIzer&) = delete;
  CDEDovIzer& operator=(const CDEDovIzer&) = delete;
  ~CDEDovIzer() override;

  int SetBitRateRecv(int index, unsigned int rate);
  int SetBitRateSend(int index, unsigned int rate);
  int SetBandWidthTotal(unsigned int value);
  int SetBandWidthPlay(unsigned int value);
  int SendUpdate(unsigned int bytes, unsigned int time) { return m_sendMeter.Update(bytes, time); }
  int PlayUpdate(unsigned int bytes, unsigned int time) { return m_playMeter.Update(bytes, time); }
  // Send meter rate at time within the total limit (equal passes).
  bool SendCheck(unsigned int time);
  bool PlayCheck(unsigned int time);

 private:
  struct FreeDeleter {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  using Table = std::unique_ptr<uint32_t[], FreeDeleter>;

  CDEDovIzer() = default;
  int SetTable(uint32_t* table, int index, unsigned int rate);

  CZBLock m_lock;  // serialises writes of the tables and limits (readers read them lock-free)
  uint32_t m_count = 1;
  Table m_sendRates;
  Table m_recvRates;
  std::atomic<uint32_t> m_totalLimit{0x4000000};  // bits per second
  CNETBitRate m_sendMeter{10, 1000};
  std::atomic<uint32_t> m_playLimit{0x2000000};  // bits per second
  CNETBitRate m_playMeter{10, 1000};
};
