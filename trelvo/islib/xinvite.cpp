#include "xinvite.h"

#include <openssl/crypto.h>

#include <cstring>

#include "iscrit.h"
#include "iscryptoconfig.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xx.h"

namespace {

constexpr int kItemSize = int(sizeof(CXInviteItem));
constexpr int kFileSize = int(sizeof(CXInviteFile));

unsigned char *Raw(void *p) { return static_cast<unsigned char *>(p); }

}  // namespace

void T_EmailName::Set(const CLBText &text) {
  std::memset(m_szText, 0, sizeof m_szText);
  const int n = text.lengthUTF8();
  std::memcpy(m_szText, text.BufferUTF8Const(), size_t(n < 239 ? n : 239));
}

CLBText T_EmailName::Get() const {
  UTF8 copy[sizeof m_szText];
  std::memcpy(copy, m_szText, sizeof copy);
  copy[sizeof copy - 1] = 0;
  return CLBText(copy);
}

CXInviteItem::CXInviteItem() { std::memset(Raw(this), 0, sizeof(*this)); }

bool CXInviteItem::SetGetValues(CXX *root, bool write, const CXAESKey &invitationKey, CLBText &name,
                                CISGuidBase &receiver, CISGuidBase &account, CISGuidBase &group, CXAESKey &key) {
  CXPointer<CXAESKeyStoreItem> item = CXInvite::__GetKeyStoreItem(root, invitationKey);
  if (!item) {
    IS_ASSERT();
    return false;
  }
  bool ok;
  {
    CXAES aes(item.get());
    if (write) {
      if (!receiver.IsValidGuid()) IS_ASSERT();
      m_xName.Set(name);
      m_xReceiver = receiver;
      m_xAccount = account;
      m_xGroup = group;
      std::memcpy(m_aKey, key.GetKeyBuf(), sizeof m_aKey);
      ok = aes.Encrypt_(this, kItemSize);
    } else {
      CXInviteItem copy;
      std::memcpy(Raw(&copy), Raw(this), sizeof copy);
      ok = aes.Decrypt_(&copy, kItemSize);
      name = copy.m_xName.Get();
      receiver = copy.m_xReceiver;
      account = copy.m_xAccount;
      group = copy.m_xGroup;
      std::memcpy(key.GetKeyBuf(), copy.m_aKey, sizeof copy.m_aKey);
      if (!receiver.IsValidGuid()) IS_ASSERT();
      OPENSSL_cleanse(&copy, sizeof copy);
    }
  }
  item->ClearAndReleaseKey();
  return ok;
}

CXInviteFile::CXInviteFile() { Clear(); }

void CXInviteFile::Clear() { OPENSSL_cleanse(this, sizeof(*this)); }

CXInvite::CXInvite(CXInviteMaster *store)
    : m_pRoot(store != nullptr ? store->Get_XX() : nullptr), m_pStore(store), m_i64Now(ISTime::ISGetSystemTime()) {}

CXInvite::~CXInvite() {
  delete m_pFileCrypto;
  m_pFileCrypto = nullptr;
  if (m_pFileKey) {
    CXAESKeyStore *keys = m_pFileKey->GetStore();
    CISCrit lock(keys != nullptr ? &keys->Crit() : nullptr);
    // The entry is shared by every worker of the context: while another one
    // still holds it (beyond the store's two lists and this pointer), it
    // keeps the key.
    if (m_pFileKey->GetRefCounter() <= 3) m_pFileKey->ClearAndReleaseKey();
    m_pFileKey = nullptr;
  }
  m_xRecord.Clear();
  m_xInvitationKey.Clear();
  m_xInvitation.SecuredClear();
  m_xAccepting.SecuredClear();
  m_xFileName.SecuredClear();
}

CXPointer<CXAESKeyStoreItem> CXInvite::__GetKeyStoreItem(CXX *root, const CXAESKey &key) {
  CXPointer<CXAESKeyStoreItem> item;
  if (root != nullptr) {
    CISGuidBase account, group, store;
    account.CreateGuid();
    group.CreateGuid();
    store.CreateGuid();
    item = root->GetKeyStore()->AddKey_(store, account, group, EKeyStoreType_Bit_Account, EKeyInfo_AccKey, key,
                                        CXKeyHash(CXKeyHash::eComputeFromKey));
  }
  if (!item) IS_ASSERT();
  return item;
}

CXPointer<CXAESKeyStoreItem> CXInvite::__GetKeyStoreItem(CXX *root, const CISGuidBase &guid) {
  CXAESKey key;
  key.SetKey_(guid);
  return __GetKeyStoreItem(root, key);
}

CISGuidBase CXInvite::__GetFileNameGuid(const CISGuidBase &invitation) {
  CXAESKey key, check;
  key.SetKey_(invitation);
  key.GetEncryptedKeyAndHash(&check);
  CISGuidBase out;
  std::memcpy(out.GetBytes(), check.GetKeyBuf(), 16);
  return out;
}

bool CXInvite::__GetFileCrypto() {
  if (m_pFileCrypto != nullptr) return true;
  const char *keyText = nullptr;
  const char *guidText = nullptr;
  if (m_pRoot != nullptr && IS_GetInviteFileTexts(&keyText, &guidText)) {
    CXAESKey key;
    key.SetKey_(keyText);
    CISGuidBase guid;
    guid.CreateGuidFromHashedString(guidText);
    m_pFileKey = m_pRoot->GetKeyStore()->AddKey_(guid, guid, guid, EKeyStoreType_Bit_Account, EKeyInfo_AccKey, key,
                                                 CXKeyHash(CXKeyHash::eComputeFromKey));
  }
  if (!m_pFileKey) {
    IS_ASSERT();
    return false;
  }
  m_pFileCrypto = new CXAES(m_pFileKey.get());
  return true;
}

CLBText CXInvite::__GetFileName(const CLBText *bareName) const {
  CLBText name = m_pStore != nullptr ? m_pStore->GetFolder() : CLBText();
  if (bareName != nullptr) {
    name.AppendPath(*bareName, false);
  } else {
    name.AppendPath(m_xFileName, false);
    name.append(CXInviteMaster::GetSuffix());
  }
  return name;
}

bool CXInvite::__SaveLoadFile(bool save, const CLBText *bareName) {
  if (!m_bSuccess) return false;
  if (!__GetFileCrypto()) {
    m_bSuccess = false;
    return false;
  }
  const CLBText name = __GetFileName(bareName);
  if (save) {
    CXInviteFile copy = m_xRecord;
    bool ok = m_pFileCrypto->Encrypt_(&copy, kFileSize);
    if (ok) {
      CISFastFile file;
      ok = file->Open(name, "wbp", true) && file->Write(&copy, kFileSize) == kFileSize;
      ok = file->Close(!ok) && ok;
    }
    copy.Clear();
    m_bSuccess = ok;
  } else {
    int size = 0;
    unsigned char *data = CISFastFile::LoadFile_ST(name, &size);
    m_bSuccess = data != nullptr && size == kFileSize;
    if (m_bSuccess) {
      std::memcpy(Raw(&m_xRecord), data, size_t(kFileSize));
      m_bSuccess = m_pFileCrypto->Decrypt_(&m_xRecord, kFileSize);
    }
    if (data != nullptr) {
      OPENSSL_cleanse(data, size_t(size));
      delete[] data;
    }
  }
  return m_bSuccess;
}
