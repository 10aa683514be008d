// Installs the file layer's test hooks while alive and puts back the ones it
// found, also when a test ends early.
#pragma once

#include "isfastfileitem.h"

class CFileHooks {
 public:
  explicit CFileHooks(void (*replaceStep)(int), int (*writeLimit)(int) = nullptr)
      : m_pfnStep(CISFastFileItem::ms_pfnReplaceStep), m_pfnLimit(CISFastFileItem::ms_pfnWriteLimit) {
    CISFastFileItem::ms_pfnReplaceStep = replaceStep;
    CISFastFileItem::ms_pfnWriteLimit = writeLimit;
  }
  ~CFileHooks() {
    CISFastFileItem::ms_pfnReplaceStep = m_pfnStep;
    CISFastFileItem::ms_pfnWriteLimit = m_pfnLimit;
  }
  CFileHooks(const CFileHooks&) = delete;
  CFileHooks& operator=(const CFileHooks&) = delete;

 private:
  void (*m_pfnStep)(int);
  int (*m_pfnLimit)(int);
};
