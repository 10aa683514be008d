/*
 * Creates, stores, redeems and removes invitations that hand a share key to another account. The
 * creating client wraps the key twice and sends the record as request kind 51; the accepting
 * client sends kind 52 with the invitation key and gets the encrypted item back. The server keeps
 * each invitation as one encrypted file, counts attempts in it and deletes it once it is used up,
 * expired or accepted. The steps share m_xRecord and m_bSuccess, so each depends on the one
 * before: CreateInvite1 comes before GetInviteBlobToSend and CreateInvite2, and AcceptInvite1,
 * GetAcceptBlobToSend, UseAcceptBlobAnswerFromServer and AcceptInvite2 run in that order.
 */
#include "xinvite.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "defines.h"
#include "iscrit.h"
#include "iscryptoconfig.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xparams.h"
#include "xrandom.h"
#include "xx.h"
#include "xxstandins.h"

namespace {

// Both sizes are also the exact block lengths on the wire and on disk, where any other length is
// refused, so a changed struct layout no longer fits stored files or other clients.
constexpr int kItemSize = int(sizeof(CXInviteItem));
constexpr int kFileSize = int(sizeof(CXInviteFile));

unsigned char *Raw(void *p) { return static_cast<unsigned char *>(p); }

// A creation time ahead of the present (made by a client whose clock runs ahead) counts as made
// now; the expiry moves back by as much, so that the invitation keeps its own lifetime and no more.
void TakeCreationAheadAsNow(__int64 now, __int64 &created, __int64 &expiry) {
  // With now 100, created 130 and expiry 150, the creation becomes 100 and the expiry 120, which
  // keeps the lifetime of 20. An expiry of 0 means none was set and stays 0.
  if (created <= now) return;
  if (expiry != 0) {
    // The values may come from a client or a file, so the difference is taken in 128 bits, where
    // extreme values cannot overflow.
    const __int128 moved = __int128(expiry) - (__int128(created) - now);
    // The floor is 1 and not 0, since 0 would turn an expired invitation into one without an
    // expiry.
    expiry = moved < 1 ? 1 : __int64(moved);  // an expiry before the creation stays expired
  }
  created = now;
}

}  // namespace

// Copies at most 239 bytes and cuts off the rest. The buffer is zeroed first, so nothing of a
// longer earlier name stays behind the new one.
void T_EmailName::Set(const CLBText &text) {
  std::memset(m_szText, 0, sizeof m_szText);
  const int n = text.lengthUTF8();
  std::memcpy(m_szText, text.BufferUTF8Const(), size_t(n < 239 ? n : 239));
}

CLBText T_EmailName::Get() const {
  UTF8 copy[sizeof m_szText];
  std::memcpy(copy, m_szText, sizeof copy);
  // The bytes may come from a file or a decrypted block without a terminator, so the copy gets one
  // before it is read as a string.
  copy[sizeof copy - 1] = 0;
  return CLBText(copy);
}

// Zeroes the object as raw bytes, padding included, because the whole object is encrypted and sent
// as one block.
CXInviteItem::CXInviteItem() { std::memset(Raw(this), 0, sizeof(*this)); }

// Writing fills the item and encrypts it in place, so its members are unreadable afterwards.
// Reading leaves the item encrypted and returns the values through the reference parameters. These
// are assigned whatever the decryption returned, so only the return value tells whether they
// count.
bool CXInviteItem::SetGetValues(CXX *root, bool write, const CXAESKey &invitationKey, CLBText &name,
                                CISGuidBase &receiver, CISGuidBase &account, CISGuidBase &group, CXAESKey &key) {
  CXPointer<CXAESKeyStoreItem> item = CXInvite::__GetKeyStoreItem(root, invitationKey);
  if (!item) {
    IS_ASSERT();
    return false;
  }
  bool ok;
  {
    // The inner scope ends the cipher object before the key store entry it was built from is
    // released.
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
      // Decrypting a copy keeps this item in its encrypted form, which the server still has to
      // send on after its own check.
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
  CXInvite::__ReleaseKeyStoreItem(root, item);
  return ok;
}

CXInviteFile::CXInviteFile() { Clear(); }

// OPENSSL_cleanse is used because a plain memset of an object about to die may be optimized away.
void CXInviteFile::Clear() { OPENSSL_cleanse(this, sizeof(*this)); }

// ---- CXInviteMaster -------------------------------------------------------------

CXInviteMaster::~CXInviteMaster() { CXStandin_Destroyed("CXInviteMaster"); }

CXX *CXInviteMaster::Get_XX() const {
  if (m_pRoot == nullptr) IS_ASSERT();
  return m_pRoot;
}

// Does nothing beyond keeping the root unless this is a server store. A client therefore has an
// empty folder, which RemoveInvitesForReceiver answers with 0.
bool CXInviteMaster::Initialize(CXX *root) {
  m_pRoot = root;
  if (root == nullptr || !root->IsServerStore()) return true;
  m_sFolder = root->GetSettings()->GetServerPath();
  m_sFolder.AppendPath(L"Invites", false);
  const bool made = CISFastFileItem::MKDir_ST(m_sFolder, true) == 0;
  m_sSuffix = L"__Invite.bin";
  // The sweep takes root, folder and suffix from this object, so all three must be set before it.
  // Its result does not affect the return value, which only reports the folder.
  CXInvite sweep(this);
  sweep.RemoveExpiredInvites();
  return made;
}

// ---- CXInvite ----------------------------------------------------------------------

CXInvite::CXInvite(CXInviteMaster *store)
    : m_pRoot(store != nullptr ? store->Get_XX() : nullptr), m_pStore(store), m_i64Now(ISTime::ISGetSystemTime()) {
  // The current time was taken once in the initializer list, so creation times and expiry tests of
  // this object all use the same instant.
  if (m_pRoot != nullptr) {
    CXSettings *settings = m_pRoot->GetSettings();
    m_nDefaultAttempts = settings->GetInviteDefaultAttempts();
    m_nMaxAttempts = settings->GetInviteMaxAttempts();
    m_i64DefaultTimeout = settings->GetInviteDefaultTimeout();
    m_i64MaxTimeout = settings->GetInviteMaxTimeout();
  }
}

CXInvite::~CXInvite() {
  // The cipher object goes first, since it was built from the key entry that may be cleared next.
  delete m_pFileCrypto;
  m_pFileCrypto = nullptr;
  if (m_pFileKey) {
    CXAESKeyStore *keys = m_pFileKey->GetStore();
    // The lock spans the count test, the clearing and the drop of the pointer, so these act as one
    // step towards others that take it.
    CISCrit lock(keys != nullptr ? &keys->Crit() : nullptr);
    // The entry is shared by every worker of the context: while another one
    // still holds it (beyond the store's two lists and this pointer), it
    // keeps the key.
    if (m_pFileKey->GetRefCounter() <= 3) m_pFileKey->ClearAndReleaseKey();
    m_pFileKey = nullptr;
  }
  m_xRecord.Clear();
  m_xInvitationKey.Clear();
  m_xWrappedKey.Clear();
  m_xInvitation.SecuredClear();
  m_xAccepting.SecuredClear();
  m_xFileName.SecuredClear();
}

// Puts the key into the key store under three fresh GUIDs, so the entry is shared with no other
// use. Each successful call needs a matching __ReleaseKeyStoreItem, which finds the store by the
// account GUID made here.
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

void CXInvite::__ReleaseKeyStoreItem(CXX *root, const CXPointer<CXAESKeyStoreItem> &item) {
  if (!item) return;
  item->ClearAndReleaseKey();
  // Its account GUID was made for it alone (key and list key).
  if (root != nullptr) root->GetStorepathStore()->RemoveStores(item->GetAccountGuid());
}

CXPointer<CXAESKeyStoreItem> CXInvite::__GetKeyStoreItem(CXX *root, const CISGuidBase &guid) {
  CXAESKey key;
  key.SetKey_(guid);
  return __GetKeyStoreItem(root, key);
}

// Derives the file name from the invitation GUID: the GUID becomes a key, and the first 16 bytes
// of that key's check value become the name. Creator and acceptor thus reach the same name on
// their own, and the requests carry the name instead of the GUID.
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
    // Unlike the one-off entries above, the same fixed GUID is used here each time, so several
    // CXInvite objects can share this entry. That is why the destructor looks at the reference
    // count before clearing the key.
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
  // A bare name comes from the folder search and already ends with the suffix; a name built from
  // m_xFileName still needs it.
  if (bareName != nullptr) {
    name.AppendPath(*bareName, false);
  } else {
    name.AppendPath(m_xFileName, false);
    if (m_pStore != nullptr) name += m_pStore->GetSuffix();
  }
  return name;
}

// Works only while m_bSuccess is true and stores its own result there. Callers that want to go on
// after an earlier failure must set it to true first.
bool CXInvite::__SaveLoadFile(bool save, const CLBText *bareName) {
  if (!m_bSuccess) return false;
  if (!__GetFileCrypto()) {
    m_bSuccess = false;
    return false;
  }
  const CLBText name = __GetFileName(bareName);
  if (save) {
    // Only a copy is encrypted, because __Serve goes on reading m_xRecord after saving it.
    CXInviteFile copy = m_xRecord;
    bool ok = m_pFileCrypto->Encrypt_(&copy, kFileSize);
    if (ok) {
      CISFastFile file;
      ok = file->Open(name, "wbp", true) && file->Write(&copy, kFileSize) == kFileSize;
      // Close stands left of the && so that it also runs after a failed open or write, and it is
      // passed that failure.
      ok = file->Close(!ok) && ok;
    }
    copy.Clear();
    m_bSuccess = ok;
  } else {
    int size = 0;
    unsigned char *data = CISFastFile::LoadFile_ST(name, &size);
    // The exact size is required before the copy below, which would otherwise read past a short
    // buffer or accept a truncated record.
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

// ---- the flow ------------------------------------------------------------------------

void CXInvite::__CheckClient() const {
  if (m_pRoot != nullptr && m_pRoot->IsServerStore()) IS_ASSERT();
}

bool CXInvite::CreateInvite1(const CISGuidBase &account, const CLBText &receiver, const CISGuidBase &group,
                             const CXAESKey &shareKey, __int64 expiry, int attempts) {
  __CheckClient();
  if (!m_bSuccess) return false;
  CXInviteFile &r = m_xRecord;
  r.Clear();
  CXRandom::ms_xRandom.GetRandom(r.m_dwRandom, int(sizeof r.m_dwRandom));
  r.m_xReceiver.CreateGuidFromHashedString_IgnoreCase(receiver);
  r.m_xName.Set(receiver);
  r.m_xAccount = account;
  r.m_xGroup = group;
  r.m_i64Created = m_i64Now;
  // An expiry of 0 asks for the default. A given expiry is not limited here; __ExpireTest applies
  // the maximum lifetime on the server.
  r.m_i64Expiry = expiry != 0 ? expiry : m_i64Now + m_i64DefaultTimeout;
  // With a maximum of 10 and a default of 5, a request for 20 gives 10, one for 3 gives 3, and 0
  // or less gives 5.
  r.m_nAttempts = attempts > 0 ? (attempts < m_nMaxAttempts ? attempts : m_nMaxAttempts) : m_nDefaultAttempts;

  m_xInvitationKey.CreateRandomKey();
  m_xInvitation.CreateGuid();
  // The share key is first encrypted with a key made from the invitation GUID, then once more as
  // part of the item under the invitation key. The accept request carries only the invitation key,
  // so the server can open the item but finds a still wrapped key in it.
  CXAESKey wrapped = shareKey;
  {
    CXPointer<CXAESKeyStoreItem> item = __GetKeyStoreItem(m_pRoot, m_xInvitation);
    m_bSuccess = item && CXAES(item.get()).Encrypt_(wrapped.GetKeyBuf(), 32);
    __ReleaseKeyStoreItem(m_pRoot, item);
  }
  if (m_bSuccess) {
    // SetGetValues takes references it can also write to, so it gets copies and not the caller's
    // constants.
    CLBText name = receiver;
    CISGuidBase rg = r.m_xReceiver, ag = account, gg = group;
    m_bSuccess = r.m_xItem.SetGetValues(m_pRoot, true, m_xInvitationKey, name, rg, ag, gg, wrapped);
  }
  wrapped.Clear();
  if (m_bSuccess) m_xFileName = __GetFileNameGuid(m_xInvitation);
  return m_bSuccess;
}

// The order of kind, format, file name, block and end tag must match what UseBlobFromClient reads.
bool CXInvite::GetInviteBlobToSend(CXParams &request) {
  __CheckClient();
  request.__FreeBuff();
  if (!m_bSuccess) return false;
  request.AddParam(51);
  request.AddParam(int(m_nFormat));
  request.AddParam(m_xFileName);
  request.AddParamBlock(&m_xRecord, kFileSize);
  request.AddTag(EParamTag_End);
  return m_bSuccess;
}

// For kind 51 __Serve adds nothing to the answer, so there is nothing to read and the state stays
// as it was.
bool CXInvite::UseInviteBlobAnswerFromServer(CXParams &) { return m_bSuccess; }

bool CXInvite::CreateInvite2(CISGuidBase &invitation, CXAESKey &invitationKey) {
  if (m_bSuccess) {
    invitation = m_xInvitation;
    invitationKey = m_xInvitationKey;
  } else {
    invitation.Clear();
    invitationKey.Clear();
  }
  return m_bSuccess;
}

// Starts a new acceptance and sets m_bSuccess to true whatever happened before on this object.
bool CXInvite::AcceptInvite1(const CISGuidBase &invitation, const CXAESKey &invitationKey,
                             const CISGuidBase &accepting) {
  __CheckClient();
  m_xInvitation = invitation;
  m_xInvitationKey = invitationKey;
  m_xAccepting = accepting;
  m_xFileName = __GetFileNameGuid(invitation);
  m_bSuccess = true;
  return true;
}

bool CXInvite::GetAcceptBlobToSend(CXParams &request) {
  __CheckClient();
  request.__FreeBuff();
  if (!m_bSuccess) return false;
  request.AddParam(52);
  request.AddParam(int(m_nFormat));
  request.AddParam(m_xFileName);
  request.AddParamBlock(m_xInvitationKey.GetKeyBuf(), 32);
  request.AddParam(m_xAccepting);
  request.AddTag(EParamTag_End);
  return m_bSuccess;
}

bool CXInvite::UseAcceptBlobAnswerFromServer(CXParams &answer) {
  if (!m_bSuccess) return false;
  bool status = false;
  // A false status ends the reading here; the block that follows it is then only random bytes.
  if (!answer.IsNextParam(status) || !answer.GetParam(status) || !status) return m_bSuccess = false;
  if (!answer.IsNextParamBlock()) {
    IS_ASSERT();
    return m_bSuccess = false;
  }
  int count = 0;
  const void *block = answer.GetParamBlock(count);
  if (count != kItemSize) return m_bSuccess = false;
  // Only the item comes back from the server. The receiver, account, group and name of the record
  // are filled from its decrypted content below.
  std::memcpy(Raw(&m_xRecord.m_xItem), block, size_t(kItemSize));
  CLBText name;
  m_bSuccess = m_xRecord.m_xItem.SetGetValues(m_pRoot, false, m_xInvitationKey, name, m_xRecord.m_xReceiver,
                                              m_xRecord.m_xAccount, m_xRecord.m_xGroup, m_xWrappedKey);
  m_xRecord.m_xName.Set(name);
  return m_bSuccess;
}

bool CXInvite::AcceptInvite2(CISGuidBase &receiver, CISGuidBase &account, CISGuidBase &group, CXAESKey &shareKey,
                             const CXAESKey *shareKeyCheck) {
  bool ok = m_bSuccess;
  if (ok) {
    receiver = m_xRecord.m_xReceiver;
    account = m_xRecord.m_xAccount;
    group = m_xRecord.m_xGroup;
    shareKey = m_xWrappedKey;
    CXPointer<CXAESKeyStoreItem> item = __GetKeyStoreItem(m_pRoot, m_xInvitation);
    ok = item && CXAES(item.get()).Decrypt_(shareKey.GetKeyBuf(), 32);
    __ReleaseKeyStoreItem(m_pRoot, item);
    if (ok && shareKeyCheck != nullptr) {
      // The wrapped key has no check of its own: a changed byte would hand out another key.
      CXAESKey check;
      // The caller's check value must have been computed from the original share key by this same
      // function, or the comparison fails for a correct key.
      shareKey.GetEncryptedKeyAndHash(&check);
      if (check != *shareKeyCheck) {
        IS_ASSERT();
        ok = false;
      }
    }
  }
  if (!ok) {
    account.Clear();
    group.Clear();
    shareKey.Clear();
  }
  m_bSuccess = ok;
  return ok;
}

// Tests the invitation's own expiry and the maximum lifetime since creation, each skipped when its
// time is 0. With now 1000, created 400 and a maximum of 500, the limit is 900 and the invitation
// has expired, even with no expiry of its own. An expiry equal to now still counts as valid.
bool CXInvite::__ExpireTest() const {
  __int64 created = m_xRecord.m_i64Created, expiry = m_xRecord.m_i64Expiry;
  TakeCreationAheadAsNow(m_i64Now, created, expiry);
  if (expiry != 0 && expiry < m_i64Now) return true;
  return created != 0 && created + m_i64MaxTimeout < m_i64Now;
}

// Reads the request strictly in order; the first missing or mismatched part makes the rest be
// skipped and the call fail. The key must be exactly 32 bytes and the record exactly kFileSize.
bool CXInvite::UseBlobFromClient(CXParams &request, CXParams &answer, CXInviteAuthority *authority, T_EmailName *name,
                                 CISGuidBase *receiver, CISGuidBase *account, CISGuidBase *group,
                                 CISGuidBase *accepting) {
  if (m_pRoot == nullptr || !m_pRoot->IsServerStore()) IS_ASSERT();
  int kind = 0, format = -1;
  bool ok = request.IsNextParam(kind) && request.GetParam(kind) && request.IsNextParam(format) &&
            request.GetParam(format) && format == m_nFormat;
  ok = ok && request.IsNextParam(m_xFileName) && request.GetParam(m_xFileName);
  if (ok && !request.IsNextParamBlock()) {
    IS_ASSERT();
    ok = false;
  }
  if (ok) {
    int count = 0;
    const void *block = request.GetParamBlock(count);
    if (kind == 52) {
      ok = count == 32 && m_xInvitationKey.SetKey_RawDirect(block, 32) && request.IsNextParam(m_xAccepting) &&
           request.GetParam(m_xAccepting);
    } else if (kind == 51) {
      ok = count == kFileSize;
      if (ok) std::memcpy(Raw(&m_xRecord), block, size_t(kFileSize));
    } else {
      IS_ASSERT();
      ok = false;
    }
  }
  // The end tag must follow directly, so a request with extra parameters is refused.
  ok = ok && request.GetTag() == EParamTag_End;
  if (ok && authority == nullptr) {
    IS_ASSERT();
    ok = false;
  }
  if (!ok) return m_bSuccess = false;
  return m_bSuccess = __Serve(kind, answer, authority, name, receiver, account, group, accepting);
}

// Kind 51 stores the record if the authority agrees. Kind 52 loads it, counts the attempt, saves
// the new count and only then tries the key, so a wrong key costs an attempt. When the authority
// refuses, the function returns before touching the file and adds nothing to the answer.
bool CXInvite::__Serve(int kind, CXParams &answer, CXInviteAuthority *authority, T_EmailName *name,
                       CISGuidBase *receiver, CISGuidBase *account, CISGuidBase *group, CISGuidBase *accepting) {
  if (kind == 51) {
    if (!authority->MayInvite(m_xRecord.m_xAccount, m_xRecord.m_xGroup)) return false;
    // Stored by the server's clock, so that the invitation's lifetime runs from its arrival.
    TakeCreationAheadAsNow(m_i64Now, m_xRecord.m_i64Created, m_xRecord.m_i64Expiry);
    m_bSuccess = true;
    return __SaveLoadFile(true);
  }
  if (!authority->MayAccept(m_xAccepting)) return false;
  m_bSuccess = true;
  const bool loaded = __SaveLoadFile(false);
  // A count of 3 is saved as 2. A count of 1 is still good for this try but drops to 0, is not
  // saved again, and the file is deleted below whatever the outcome.
  bool good = loaded && m_xRecord.m_nAttempts >= 1;
  // A count from the file may be any value: one used up leaves it at zero or below, without wrapping.
  if (m_xRecord.m_nAttempts > INT32_MIN) m_xRecord.m_nAttempts -= 1;
  const bool expired = loaded && __ExpireTest();
  if (expired) {
    good = false;
  } else if (loaded && m_xRecord.m_nAttempts > 0) {
    m_bSuccess = true;
    // If the new count cannot be saved the try fails, so no item is handed out while the file
    // still shows the old count.
    good = __SaveLoadFile(true);
  }
  if (good) {
    CXInviteItem item = m_xRecord.m_xItem;
    CLBText text;
    CISGuidBase r, a, g;
    CXAESKey wrapped;
    good = item.SetGetValues(m_pRoot, false, m_xInvitationKey, text, r, a, g, wrapped);
    wrapped.Clear();
    // The GUIDs inside the item must equal those in the record around it, which ties the
    // invitation key to this very invitation.
    if (good && (r != m_xRecord.m_xReceiver || a != m_xRecord.m_xAccount || g != m_xRecord.m_xGroup)) {
      IS_ASSERT();
      good = false;
    }
    if (good) {
      if (name != nullptr) *name = m_xRecord.m_xName;
      if (receiver != nullptr) *receiver = r;
      if (account != nullptr) *account = a;
      if (group != nullptr) *group = g;
      if (accepting != nullptr) *accepting = m_xAccepting;
    }
  }
  // A file that could not be loaded is left in place. One with attempts left after a wrong key
  // also stays, for the next try.
  if (loaded && (good || expired || m_xRecord.m_nAttempts <= 0)) CISFastFileItem::Unlink_ST(__GetFileName(nullptr));
  answer.AddParam(good);
  if (good) {
    answer.AddParamBlock(&m_xRecord.m_xItem, kItemSize);
  } else {
    // A refusal carries random bytes of the item's length, so both answers have the same layout
    // and size.
    unsigned char noise[kItemSize];
    CXRandom::ms_xRandom.GetRandom(noise, kItemSize);
    answer.AddParamBlock(noise, kItemSize);
  }
  return good;
}

// Deletes the invitations for this receiver and, on the way, those that have expired. Returns the
// number of deleted files, 0 when no folder is set, and -1 when the folder cannot be read.
int CXInvite::RemoveInvitesForReceiver(const CISGuidBase &receiver) {
  if (m_pRoot == nullptr || !m_pRoot->IsServerStore()) IS_ASSERT();
  if (m_pStore == nullptr || m_pStore->GetFolder().isEmpty()) return 0;
  CLBText pattern = m_pStore->GetFolder();
  CLBText wildcard(L"*");
  wildcard += m_pStore->GetSuffix();
  pattern.AppendPath(wildcard, false);
  // The names are collected first and the search is closed before any file is deleted, so the
  // deletions do not disturb the listing.
  std::vector<CLBText> names;
  {
    CISFastFile search;
    const WCHAR *n = search->FindFirst(pattern, false);
    if (n == nullptr && search->FindFailed()) {
      CISSyncCommon::LoggerStatic(0, "Cannot read the invites folder (error %u): %S\n", unsigned(GetLastError()),
                                  m_pStore->GetFolder().BufferWideConst());
      return -1;
    }
    for (; n != nullptr; n = search->FindNext()) names.emplace_back(n);
    search->FindClose();
  }
  int removed = 0;
  for (const CLBText &bare : names) {
    // One unreadable file sets m_bSuccess to false, which would make __SaveLoadFile refuse all the
    // files after it. Such a file is skipped and stays.
    m_bSuccess = true;
    if (!__SaveLoadFile(false, &bare)) continue;
    if (m_xRecord.m_xReceiver != receiver && !__ExpireTest()) continue;
    if (CISFastFileItem::Unlink_ST(__GetFileName(&bare)) == 0) ++removed;
  }
  m_xRecord.Clear();
  return removed;
}

// Relies on no record having the invalid GUID as its receiver, so that only the expiry test
// selects files.
int CXInvite::RemoveExpiredInvites() { return RemoveInvitesForReceiver(CISGuidBase(EObjectType_Invalid)); }
