// One parsed server address: a host with port and its IPv4 text, a local
// server, or a folder that stands for a shared server store.
#pragma once

#include <cstdint>

#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"

class CXConfigItem : public CXRef {
 public:
  enum : int { mc_nFolderSize = 258, mc_nPortSize = 10, mc_nHostSize = 200, mc_nIPSize = 64 };

  CXConfigItem();
  const char* GetObjectName() const override { return "virtual const char *CXConfigItem::GetObjectName() const"; }

  // A new item for the address text, or empty when it gives none.
  static CXPointer<CXConfigItem> GetItem(const CLBText& text, int defaultPort);
  void SetLocalHostServer(int port);

  const char* GetIPAddressNumber() const;
  const char* GetIPAddressName() const;
  uint32_t GetPortNumber() const;
  const char* GetPortText() const { return m_szPort; }
  const char* GetFolderPath() const { return m_szFolder; }
  bool IsFolderItem() const { return m_szFolder[0] != 0; }
  bool IsAddressItem() const { return !IsFolderItem(); }
  bool IsLocalHostServer() const { return m_bLocalHost; }

  // The IPv4 text of a host name, or "" (tests may replace it).
  typedef bool (*Resolver)(const char* host, char* out, int size);
  static Resolver SetResolver(Resolver fn);

 private:
  void __SetHost(const char* host, int length, uint32_t port);

  bool m_bLocalHost = false;
  char m_szFolder[mc_nFolderSize];
  uint32_t m_dwPort = 0;
  char m_szPort[mc_nPortSize];
  char m_szHost[mc_nHostSize];
  char m_szIP[mc_nIPSize];
};
