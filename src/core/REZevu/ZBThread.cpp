#include "REZevu/ZBThread.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "REZevu/ZBDebug.h"
#include "REZevu/ZBError.h"

namespace {
// The CZBThread whose body runs on this thread, if any.
thread_local const CZBThread* t_current = nullptr;
}  // namespace

void ZBSetThreadName(const char* name) {
  char shortName[16] = {};
  if (name) std::strncpy(shortName, name, sizeof(shortName) - 1);
  pthread_setname_np(pthread_self(), shortName);
}

CZBThread::CZBThread(const char* name, unsigned long long param1, int param2) : m_name(name ? name : "") {
  (void)param1;
  (void)param2;
}

CZBThread::~CZBThread() {
  if (t_current == this) {
    // Destroyed from its own body: nothing can join it, let it run out.
    m_running.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_control);
    if (m_thread.joinable()) m_thread.detach();
    return;
  }
  ThreadStop();
}

bool CZBThread::IsCurrentThread() const {
  return t_current == this;
}

int CZBThread::ThreadStart() {
  if (t_current == this) return ZB_E_STATE;
  std::lock_guard<std::mutex> control(m_control);
  if (m_running.load(std::memory_order_acquire)) return ZB_E_STATE;
  if (m_thread.joinable()) {
    // The previous body ended (or is ending after a stop from inside): reap
    // it and start from a clean queue.
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.clear();
  }
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_quit = false;
  }
  m_running.store(true, std::memory_order_release);
  try {
    m_thread = std::thread(&CZBThread::Run, this);
  } catch (const std::system_error&) {
    m_running.store(false, std::memory_order_release);
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

int CZBThread::ThreadStop() {
  auto requestQuit = [this] {
    m_running.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_quit = true;
    m_queueCv.notify_all();
  };
  if (t_current == this) {
    requestQuit();
    return ZB_OK;
  }
  std::lock_guard<std::mutex> control(m_control);
  if (!m_thread.joinable()) return ZB_OK;
  requestQuit();
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_queue.clear();
  return ZB_OK;
}

void CZBThread::Run() {
  t_current = this;
  ZBSetThreadName(m_name.c_str());
  try {
    OnThread();
  } catch (const std::exception& e) {
    ZBPrintf("CZBThread(%s): body ended by exception: %s\n", m_name.c_str(), e.what());
  } catch (...) {
    ZBPrintf("CZBThread(%s): body ended by exception\n", m_name.c_str());
  }
  m_running.store(false, std::memory_order_release);
  t_current = nullptr;
}

int CZBThread::GetMessageW(CZBMessageT& message, unsigned int waitMs) {
  std::unique_lock<std::mutex> lock(m_queueLock);
  auto ready = [this] { return m_quit || !m_queue.empty(); };
  if (waitMs == ZB_WAIT_INFINITE) {
    m_queueCv.wait(lock, ready);
  } else if (!m_queueCv.wait_for(lock, std::chrono::milliseconds(waitMs), ready)) {
    return ZB_E_TIMEOUT;
  }
  if (m_quit) {
    message = CZBMessageT();
    message.id = ZB_MSG_QUIT;
    return ZB_OK;
  }
  message = m_queue.front();
  m_queue.pop_front();
  return ZB_OK;
}

int CZBThread::ZBPostMessage(unsigned int id, uintptr_t wParam, uintptr_t lParam, void* data) {
  try {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.push_back(CZBMessageT{id, wParam, lParam, data});
    m_queueCv.notify_one();
  } catch (const std::bad_alloc&) {
    return ZB_E_FAILED;
  }
  return ZB_OK;
}

size_t CZBThread::GetMessageCount() const {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_queue.size();
}
