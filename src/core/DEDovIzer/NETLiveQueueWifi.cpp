/*
 * Turns the video left in both GOP lists into a score at two points of the current GOP, and sets
 * the drop level on those lists; storing and reading frames stays with the base template.
 */
#include "NETLiveQueueWifi.h"

#include <cstdio>

#include "REZevu/ZBError.h"

// Type 0 makes the base Get hand video out unpaced.
INETLiveQueueWifi::INETLiveQueueWifi() : INETLiveQueueT<INETPacketListWifi>(0) {}

int INETLiveQueueWifi::GetQState() {
  CZBLockGuard lock(m_mutex);
  uint16_t backlog = static_cast<uint16_t>(m_cur->Left() + m_prev->Left());
  uint16_t n = m_cur->Received();
  int32_t& q = m_cur->m_qstate_cnt[0];
  int score;
  if (n == 9) {
    if (backlog >= 8) {
      q = 20;
      score = 30;
    } else if (backlog >= 4) {
      q = 15;
      score = 50;
    } else if (backlog >= 1) {
      score = 55;
    } else {
      // An empty queue must be seen q times before the score recovers.
      --q;
      // Once a backlog of 8 has set q to 20, 19 empty readings score 65 and the 20th scores 85.
      if (q <= 0) {
        q = 0;
        score = 85;
      } else {
        score = 65;
      }
    }
  } else if (n == 2) {
    score = backlog >= 2 ? 50 : 75;
  } else {
    return ZB_E_FAILED;
  }
  std::printf("INETPacketListWifi::GetQState score=%d, m_qstate_cnt[0]=%d\n", score, q);
  std::printf("\n");
  m_cur->DumpStat(0);
  m_prev->DumpStat(0);
  std::printf("\n");
  return score;
}

int INETLiveQueueWifi::SetDropLevel(int level) {
  CZBLockGuard lock(m_mutex);
  std::printf("11111\n");
  // NewGop swaps the two lists, so both need the level for it to hold in the next GOP.
  for (INETPacketListWifi* list : {m_cur.get(), m_prev.get()}) {
    std::printf("SetDropLevel level=%d\n", level);
    list->m_dCount = 0;
    list->m_dropLevel = level;
  }
  return ZB_OK;
}

int INETLiveQueueWifi::GetDropLevel() {
  CZBLockGuard lock(m_mutex);
  return m_cur->m_dropLevel;
}
