// The root context of one server or client instance.
#pragma once

#include "xaeskeystore.h"
#include "xpointer.h"
#include "xsettings.h"
#include "xsharenodearray.h"
#include "xstorepathstore.h"

class CXX {
 public:
  CXX();
  ~CXX();
  CXX(const CXX &) = delete;
  CXX &operator=(const CXX &) = delete;

  CXSettings *GetSettings() { return m_pSettings.get(); }
  CXShareNodeArray *GetShareNodeArray() { return &m_xShareNodes; }
  CXAESKeyStore *GetKeyStore() { return &m_xKeyStore; }
  CXStorepathStore *GetStorepathStore() { return m_pStorepathStore.get(); }

 private:
  CXPointer<CXSettings> m_pSettings;
  CXShareNodeArray m_xShareNodes;
  CXPointer<CXStorepathStore> m_pStorepathStore;
  CXAESKeyStore m_xKeyStore;
};
