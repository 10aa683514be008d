// Share invitations: the invitation record, its item encrypted with the
// one-time invitation key, and the server's invitation files, encrypted with
// the installation's invite-file key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isguid.h"
#include "lbtext.h"
#include "wintypes.h"
#include "xaes.h"
#include "xpointer.h"

class CXX;
class CXAESKeyStoreItem;
class CXInviteMaster;
class CXParams;

// The receiver's e-mail address or name: at most 239 bytes and a NUL.
struct T_EmailName {
  UTF8 m_szText[240];
  void Set(const CLBText &text);
  CLBText Get() const;
};

// 320 bytes; travels and is stored only encrypted with the invitation key.
class CXInviteItem {
 public:
  CXInviteItem();
  // Writing: stores name, GUIDs and the (wrapped) key and encrypts the item in
  // place. Reading: decrypts a copy and hands them out. The cipher's result.
  bool SetGetValues(CXX *root, bool write, const CXAESKey &invitationKey, CLBText &name, CISGuidBase &receiver,
                    CISGuidBase &account, CISGuidBase &group, CXAESKey &key);

  T_EmailName m_xName;
  CISGuidBase m_xReceiver;
  CISGuidBase m_xAccount;
  CISGuidBase m_xGroup;
  unsigned char m_aKey[32];
};

// 640 bytes: the invitation record, the body of an invitation file and of the create request.
class CXInviteFile {
 public:
  CXInviteFile();
  void Clear();

  uint32_t m_dwRandom[2];
  CISGuidBase m_xAccount;
  CISGuidBase m_xReceiver;
  CISGuidBase m_xGroup;
  __int64 m_i64Created;
  __int64 m_i64Expiry;
  int32_t m_nAttempts;
  int32_t m_nZero;
  CXInviteItem m_xItem;
  T_EmailName m_xName;
};

static_assert(sizeof(T_EmailName) == 240);
static_assert(sizeof(CXInviteItem) == 320);
static_assert(sizeof(CXInviteFile) == 640);

// What the session that sent a request to the server is entitled to; the
// server's connection supplies it.
class CXInviteAuthority {
 public:
  virtual ~CXInviteAuthority() = default;
  // The inviting account is proven on the session and owns the share.
  virtual bool MayInvite(const CISGuidBase &account, const CISGuidBase &group) = 0;
  // The accepting GUID is the session's own device.
  virtual bool MayAccept(const CISGuidBase &accepting) = 0;
};

// The invitations of a root context: on a server store their folder and
// file-name suffix, both empty on a client.
class CXInviteMaster {
 public:
  CXInviteMaster() = default;
  ~CXInviteMaster();
  // Server store: makes "<SERVERPATH>/Invites/" and removes the expired invitations.
  bool Initialize(CXX *root);
  CXX *Get_XX() const;
  const CLBText &GetFolder() const { return m_sFolder; }
  const CLBText &GetSuffix() const { return m_sSuffix; }

 private:
  CXX *m_pRoot = nullptr;
  CLBText m_sFolder;
  CLBText m_sSuffix;
};

// One invitation worker: a create or accept call on the client, one request on the server.
class CXInvite {
 public:
  explicit CXInvite(CXInviteMaster *store);
  ~CXInvite();
  CXInvite(const CXInvite &) = delete;
  CXInvite &operator=(const CXInvite &) = delete;

  // Client: creating. Expiry 0 and attempts of 0 or less select the defaults.
  bool CreateInvite1(const CISGuidBase &account, const CLBText &receiver, const CISGuidBase &group,
                     const CXAESKey &shareKey, __int64 expiry, int attempts);
  bool GetInviteBlobToSend(CXParams &request);
  bool UseInviteBlobAnswerFromServer(CXParams &answer);
  bool CreateInvite2(CISGuidBase &invitation, CXAESKey &invitationKey);

  // Client: accepting. With a key check given, a share key that does not
  // match it is refused.
  bool AcceptInvite1(const CISGuidBase &invitation, const CXAESKey &invitationKey, const CISGuidBase &accepting);
  bool GetAcceptBlobToSend(CXParams &request);
  bool UseAcceptBlobAnswerFromServer(CXParams &answer);
  bool AcceptInvite2(CISGuidBase &receiver, CISGuidBase &account, CISGuidBase &group, CXAESKey &shareKey,
                     const CXAESKey *shareKeyCheck = nullptr);

  // Server: a create or accept request from a session; a request the session
  // is not entitled to is refused. Any output may be null.
  bool UseBlobFromClient(CXParams &request, CXParams &answer, CXInviteAuthority *authority, T_EmailName *name = nullptr,
                         CISGuidBase *receiver = nullptr, CISGuidBase *account = nullptr, CISGuidBase *group = nullptr,
                         CISGuidBase *accepting = nullptr);
  // Deletes the invitations addressed to receiver and the expired ones; how many, or -1 (logged)
  // when the invitation folder cannot be listed.
  int RemoveInvitesForReceiver(const CISGuidBase &receiver);
  int RemoveExpiredInvites();
  bool __ExpireTest() const;

  // A key-store entry of its own for key (or for the key of a GUID): three new
  // GUIDs, an account key. Users clear and release it after one use.
  static CXPointer<CXAESKeyStoreItem> __GetKeyStoreItem(CXX *root, const CXAESKey &key);
  static CXPointer<CXAESKeyStoreItem> __GetKeyStoreItem(CXX *root, const CISGuidBase &guid);
  // Clears a one-operation key item and drops the storage-path entries made for it.
  static void __ReleaseKeyStoreItem(CXX *root, const CXPointer<CXAESKeyStoreItem> &item);
  // The first 16 bytes of the key check of the key of the invitation GUID.
  static CISGuidBase __GetFileNameGuid(const CISGuidBase &invitation);

  // Saves the record as the file of the file-name GUID, or loads it from the
  // file of that GUID or of the given bare name. Nothing when the success flag is false.
  bool __SaveLoadFile(bool save, const CLBText *bareName = nullptr);
  CLBText __GetFileName(const CLBText *bareName) const;

  CXInviteFile &__GetRecord() { return m_xRecord; }
  const CISGuidBase &__GetFileNameGuid() const { return m_xFileName; }
  void __SetFileNameGuid(const CISGuidBase &g) { m_xFileName = g; }
  bool GetSuccess() const { return m_bSuccess; }
  void SetSuccess(bool ok) { m_bSuccess = ok; }

 private:
  bool __GetFileCrypto();
  bool __Serve(int kind, CXParams &answer, CXInviteAuthority *authority, T_EmailName *name, CISGuidBase *receiver,
               CISGuidBase *account, CISGuidBase *group, CISGuidBase *accepting);
  void __CheckClient() const;

  CXX *m_pRoot;
  CXInviteMaster *m_pStore;
  bool m_bSuccess = true;
  __int64 m_i64Now;
  CISGuidBase m_xAccepting;
  CISGuidBase m_xFileName;
  CXInviteFile m_xRecord;
  CISGuidBase m_xInvitation;
  CXAESKey m_xInvitationKey;
  CXAESKey m_xWrappedKey;
  int32_t m_nFormat = 0;
  int32_t m_nDefaultAttempts = 5;
  int32_t m_nMaxAttempts = 100;
  __int64 m_i64DefaultTimeout = 0;
  __int64 m_i64MaxTimeout = 0;
  CXPointer<CXAESKeyStoreItem> m_pFileKey;
  CXAES *m_pFileCrypto = nullptr;
};
