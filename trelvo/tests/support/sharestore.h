// A server store holding one share ("Holiday") whose share-wide list and encrypted archives a server would
// have left behind, for the programs that read a store with a root context of their own.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ishashandsize.h"
#include "issynccommon.h"
#include "serverstore.h"
#include "tempdir.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"

namespace sharestore {

inline CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
inline std::string Str(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

// The tracer shares standard output in tests; its lines are not part of a program's report.
inline std::string ReportOnly(const std::string &out) {
  return std::regex_replace(out, std::regex("[ !][A-Za-z ][0-9]{4}-[0-9]{2}-[0-9]{2} - [^\n]*\r?\n"), "");
}

// A share key of fixed bytes that differ with the seed.
inline CXAESKey Key(unsigned seed) {
  unsigned char b[32];
  for (int i = 0; i < 32; ++i) b[i] = static_cast<unsigned char>(seed * 31u + unsigned(i) * 7u + 1u);
  CXAESKey k;
  k.SetKey_RawDirect(b, 32);
  return k;
}
inline std::vector<unsigned char> KeyBytes(const CXAESKey &k) {
  return std::vector<unsigned char>(k.GetKeyBuf(), k.GetKeyBuf() + 32);
}

// Creation and modification times of the records (100-ns units since 1601): 2020-01-02 and 2021-03-04.
constexpr int64_t kCreated = 132223104000000000LL;
constexpr int64_t kModified = 132592896000000000LL;

class CShareStore {
 public:
  explicit CShareStore(const CISGuidBase &account = CServerStore::G(1, 0xAA),
                       const CISGuidBase &share = CServerStore::G(2, 0xBB))
      : m_xPreviousFlags(CXX::ms_nUtilityTVFFlags) {
    // A store's share-wide node reads its key store only with utility flags.
    CXX::ms_nUtilityTVFFlags = 1;
    m_pAccount = Root()->GetAccountPointer(account, EAuto_Create, false);
    m_pShare = Root()->GetGroupPointer(m_pAccount, share, EAuto_Create, false);
    m_pShare->SetSyncType_(ESyncType_Full);
    m_pShare->SetGroupName_(Text("Holiday"), EDirty_Set);
    m_pAccount->SetState(EStatus_Active);
    m_pShare->SetStatus(EStatus_Active);
    m_pShare->SetKeyInfo(EGKeyInfo(EKeyInfo_GroupKey));
    m_pKeyItem =
        Root()->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), Account(), Share(), EKeyStoreType_Bit_Group,
                                       EKeyInfo_GroupKey, Key(), CXKeyHash(CXKeyHash::eComputeFromKey));
    m_pCenter = Root()->GetShareNodeArray()->GetShareNode(nullptr, Account(), Share(), true, nullptr);
    m_pCenter->__SetLastFilenameId(1000);
    m_pCenter->SetMinSyncType(ESyncType_Full);
  }
  ~CShareStore() { CXX::ms_nUtilityTVFFlags = m_xPreviousFlags; }

  static CXAESKey Key() { return sharestore::Key(7); }
  static std::vector<unsigned char> KeyBytes() { return sharestore::KeyBytes(Key()); }
  CXX *Root() { return m_xStore.Root(); }
  CISGuidBase Account() const { return m_pAccount->GetGuid(); }
  CISGuidBase Share() const { return m_pShare->GetGroupGuid(); }

  // A recorded file of the list; with an archive in the store unless archive is false.
  void File(const std::string &rel, const std::string &content, bool archive = true, const CXAESKey *key = nullptr) {
    const std::string plain = m_xScratch.File("plain");
    CTempDir::Write(plain, content);
    CISHashAndSize hash;
    ASSERT_TRUE(hash.CalculateHashRawFile(Text(plain)));
    Record(rel, hash, int64_t(content.size()), 0x20);
    if (!archive) return;
    CLBText name;
    ASSERT_TRUE(
        m_xStore.Common()->CreateArchiveFileNameServer(name, m_pCenter->GetPathstoreItem(), hash, EStoreType_Local));
    CISFastFileItem::MKDir_ST(Text(Str(name).substr(0, Str(name).rfind('/'))), true);
    CXEncFile enc;
    CXPointer<CXAESKeyStoreItem> item = m_pKeyItem;
    if (key != nullptr)
      item = Root()->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), CServerStore::G(9, 0xAA),
                                            CServerStore::G(9, 0xBB), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, *key,
                                            CXKeyHash(CXKeyHash::eComputeFromKey));
    enc.SetKey_(item.get());
    ASSERT_TRUE(enc.EncryptFile(name, Text(plain)));
    m_vArchives.push_back(Str(name));
  }
  void Record(const std::string &rel, const CISHashAndSize &hash, int64_t size, uint32_t attrib) {
    CXPointer<CXShareNodeFile> f = m_pCenter->__FindFile(Text(rel), true);
    ASSERT_TRUE(f);
    if (f->GetFileNameId() == 0) f->SetFileNameId(++m_nLastId, false);
    CXShareNodeItem &i = f->GetBackupItem();
    i.m_uFlags = EnFl_ValidEntry | 0x180;
    i.m_i64ID = 1;
    i.m_i64Size = size;
    i.m_uAttrib = attrib;
    i.m_i64Created = kCreated;
    i.m_i64Modified = kModified;
    i.m_xHash = hash;
  }
  void Folder(const std::string &rel) { Record(rel, CISHashAndSize(), 0, 0x10); }
  // Writes the list and the records, and the settings a program beside the store reads.
  void Save() {
    m_pCenter->SetDirty();
    ASSERT_TRUE(m_pCenter->Flush());
    Root()->FlushAllAccountsAccountsCounters();
    Root()->FlushAllGroups();
    const std::string dir = m_xStore.Folder().substr(0, m_xStore.Folder().rfind('/'));
    CTempDir::Write(dir + "/config.txt", "SERVERPATH=" + m_xStore.Folder() + "\r\n");
  }

  CServerStore m_xStore{EStorage_Server, true};
  CTempDir m_xScratch;
  int m_xPreviousFlags;
  int m_nLastId = 0;
  CXPointer<CXAccount> m_pAccount;
  CXPointer<CXGroup> m_pShare;
  CXPointer<CXAESKeyStoreItem> m_pKeyItem;
  CXPointer<CXShareNode> m_pCenter;
  std::vector<std::string> m_vArchives;
};

}  // namespace sharestore
