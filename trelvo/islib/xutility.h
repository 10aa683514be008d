// Restores the files of one share from a server store reachable on this
// computer into a local folder, without any server connection.
#pragma once

#include <vector>

#include "isguid.h"
#include "xaes.h"
#include "xpointer.h"

class CISSyncCommon;
class CLBText;
class CXSettings;
class CXShareNodeArray;
class CXShareNodeFile;
class CXX;

class CXUtility {
 public:
  struct C_AccShareKey {
    CISGuidBase m_xAccount;
    CISGuidBase m_xShare;
    CXAESKey m_xKey;
  };
  enum : int { mc_nReportMissingOnly = 10 };

  CXUtility();
  ~CXUtility();
  CXUtility(const CXUtility &) = delete;
  CXUtility &operator=(const CXUtility &) = delete;

  // Recreates in folder every folder and file of the share that is missing there, with key (32 bytes) as the
  // share key unless one was registered for the share before. True when the share was found.
  bool CXUtility_Sync_Batch(const CISGuidBase &account, const CISGuidBase &share, const unsigned char *key,
                            const CLBText &folder);

 private:
  bool __Initialize();
  bool __HandleOneShare(const CISGuidBase &account, const CISGuidBase &share, const unsigned char *key,
                        const CLBText &folder);
  bool __HandleOneFile(CXShareNodeFile *file, const CLBText &folder);

  int m_nUtilityFlags;
  CXShareNodeArray *m_pNodeArray = nullptr;
  CXPointerX<CXX> m_pRoot;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CISSyncCommon> m_pCommon;
  std::vector<C_AccShareKey> m_vKeys;
  int m_nReportMode;
};
