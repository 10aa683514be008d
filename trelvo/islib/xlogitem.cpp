/*
 * Stamps an entry with the system time when it is made and wipes its key bytes when it is
 * destroyed.
 */
#include "xlogitem.h"

#include <cstring>

#include "istime.h"
#include "tracer.h"

CXLogItem::CXLogItem(EXLog kind, const CLBText& text1, const CLBText& text2, uint32_t number, __int64 number2)
    : m_i64Time(ISTime::ISGetSystemTime()),
      m_eKind(kind),
      m_sText1(text1),
      m_sText2(text2),
      m_dwNumber(number),
      m_aKey{},
      m_i64Number2(number2) {}

CXLogItem::~CXLogItem() {
  if (m_xQueueLink.GetOwner()) {
    Tracer_Assert(__LINE__, IS_SOURCE_NAME, "virtual CXLogItem::~CXLogItem()");
    // Leave the queue so that its list stays whole.
    m_xQueueLink.m_pOwner = nullptr;
  }
  // Writing through a volatile pointer keeps the compiler from dropping the wipe of memory about
  // to be freed.
  volatile unsigned char* k = m_aKey;
  for (int i = 0; i < 32; ++i) k[i] = 0;
}

const char* CXLogItem::GetObjectName() const { return "virtual const char *CXLogItem::GetObjectName() const"; }
