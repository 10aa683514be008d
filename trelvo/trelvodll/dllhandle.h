// The process-wide handle table: every value handed to the application is an
// entry here. Entries are never removed while the table exists; they change
// state (live, zombie, deleted, closed, stale) and lookups refuse the wrong one.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dllguid.h"
#include "dllobjects.h"
#include "iscrit.h"
#include "isguid.h"
#include "lbtext.h"
#include "trvapi.h"
#include "xpointer.h"
#include "xxstandins.h"

class CXX;

// An item has fields for several kinds of target side by side (server, account, share, GUID,
// text), and m_eType holds one of these values to tell which kind the entry is.
enum EItemType : int {
  EItemType_None = 0,
  EItemType_Guid = 1,
  EItemType_String = 2,
  EItemType_Server = 3,
  EItemType_Account = 4,
  EItemType_Share = 5,
};

class CDllHandleItem : public CXRef {
 public:
  // Each value is a bit of its own, so one atomic byte can hold several states at once. A new item
  // starts as eLive, which is 4.
  enum : uint8_t {
    eQueuedValid = 1,
    eDeleted = 2,
    eLive = 4,
    eZoombie = 8,
    eStale = 16,
    eClosed = 32,
    eZoombieBusy = 64,  // SetZoombie has begun
  };

  static CDllHandleItem* NewObject(CXX* root);
  ~CDllHandleItem() override;
  const char* GetObjectName() const override { return "virtual const char *CDllHandleItem::GetObjectName() const"; }
  void ReleasedByCreator() override;

  bool AddRefExternal();
  int32_t ReleaseExternal(bool releaseAll, bool keepGuid);
  void AddRefExternalIgnoreErrors();
  void ReleaseExternalIgnoreErrors();
  void SetZoombie();
  void DeleteHandle();
  // Once eLive is cleared, the object pointer counts as valid only through eQueuedValid, not
  // through the queued count as in the two tests below. The flags are loaded one after the other,
  // so the answer is a snapshot that another thread may outdate.
  bool IsObjectPointerValid() const { return HasFlag(eLive) || HasFlag(eQueuedValid); }
  // A positive queued count keeps the GUID usable after the item has stopped being live.
  bool IsGuidValid() const { return HasFlag(eLive) || m_lQueued.load() > 0; }
  // With eLive clear, a queued count of 2 and a null m_pText, IsGuidValid is true but this is
  // false. For a live item the pointer is not looked at, so true does not promise a text.
  bool IsStringValid() const { return HasFlag(eLive) || (m_lQueued.load() > 0 && m_pText.load() != nullptr); }

  // This adds a bit and clears none: a live item goes from 4 to 20, and the three validity tests
  // above still accept it because they do not look at eStale.
  void MarkStale() { SetFlag(eStale); }
  // A combined mask is true when at least one of its bits is set, so passing eDeleted | eClosed
  // (34) asks for either state, not for both.
  bool HasFlag(uint8_t f) const { return (m_bFlags.load() & f) != 0; }
  uint8_t GetFlags() const { return m_bFlags.load(); }
  int32_t GetExternalCount() const { return m_lExternal.load(); }
  int32_t GetQueuedCount() const { return m_lQueued.load(); }
  uint32_t GetHandleNumber() const { return m_dwHandle; }
  EItemType GetItemType() const { return m_eType; }
  const WCHAR* GetTextPointer() const { return m_pText.load(); }

  // A plain pointer, unlike the three below: the item does not keep the root alive.
  CXX* m_pRoot = nullptr;
  CXPointerX<CDllServer> m_pServer;
  CXPointerX<CDllAccount> m_pAccount;
  CXPointerX<CDllShare> m_pShare;
  CXGuid m_xGuid;
  CLBText m_sText;
  // Atomic because GetTextPointer and IsStringValid read it without taking a lock.
  std::atomic<const WCHAR*> m_pText{nullptr};
  uint32_t m_dwHandle = 0;
  EItemType m_eType = EItemType_None;

 private:
  friend class CDllHandle;
  explicit CDllHandleItem(CXX* root);
  // The atomic or, and the atomic and below, change the byte in one step, so two threads changing
  // different flags do not undo each other's work.
  void SetFlag(uint8_t f) { m_bFlags.fetch_or(f); }
  // The cast brings ~f, which is computed as an int, back to one byte. Clearing eLive (4) from 20
  // leaves 16.
  void ClearFlag(uint8_t f) { m_bFlags.fetch_and(uint8_t(~f)); }

  std::atomic<int32_t> m_lExternal{0};
  // Counted apart from the external references, because queued uses alone keep the GUID and text
  // tests true when eLive is gone.
  std::atomic<int32_t> m_lQueued{0};
  std::atomic<uint8_t> m_bFlags{eLive};
};

class CDllHandle {
 public:
  enum : uint32_t { mc_nMaxSlots = 0x10000u, mc_nGrowStep = 100u };

  CDllHandle();
  ~CDllHandle();
  CDllHandle(const CDllHandle&) = delete;
  CDllHandle& operator=(const CDllHandle&) = delete;

  // Table operations.
  static uint32_t __AddHandle(CDllHandleItem* item, EItemType type);
  static CXPointer<CDllHandleItem> __FindObject(const void* value);
  static CXPointer<CDllHandleItem> __FindObject(CXX* root, const CISGuidBase& guid, EItemType type, bool renew);
  // Shares are looked up by two GUIDs, the account's and the share's, where the overload above
  // needs just one.
  static CXPointer<CDllHandleItem> __FindObject(CXX* root, const CISGuidBase& account, const CISGuidBase& share,
                                                EItemType type, bool renew);
  static CXPointer<CDllHandleItem> __FindObjectString(const CLBText& text, bool renew);
  static void CloseHandleGroup(CXX* root, EItemType type);

  // Handles of objects, GUID values and texts.
  static TrelvoServer* GetHandle(CXX* root, CDllServer* server, bool create);
  static TrelvoAccount* GetHandle(CXX* root, CDllAccount* account, bool create);
  static TrelvoShare* GetHandle(CXX* root, CDllShare* share, bool create);
  static TrelvoGUID* GetHandle(const CISGuidBase& guid, bool renew = false);
  static const WCHAR* GetHandle(const WCHAR* text, bool renew = false);
  // Hands back a handle, so a call can be wrapped around GetHandle and its result passed straight
  // to the application. Callers cast the const away.
  static const void* __AddRefHandle(const void* handle);
  static bool ReleaseHandle(const void* handle, bool releaseAllObjects, bool releaseAllTexts);
  static void DeleteHandle(const void* handle);

  // Lookups for the exports.
  static TrelvoHandle GetHandleType(const void* value);
  static bool IsHandledObjectSame(const void* a, const void* b);
  static CXPointer<CDllServer> GetServer(const TrelvoServer* handle);
  static CXPointer<CDllAccount> GetAccount(const TrelvoAccount* handle);
  static CXPointer<CDllShare> GetShare(const TrelvoShare* handle);
  static CXPointer<CDllAccount> GetAccount(CXX* root, const CISGuidBase& account);
  static CXPointer<CDllShare> GetShare(CXX* root, const CISGuidBase& account, const CISGuidBase& share);
  static CISGuidBase GetGuid(const TrelvoGUID* handle);
  static const WCHAR* GetGuidString(const TrelvoGUID* handle, const WCHAR** out);
  static const char* GetGuidString(const TrelvoGUID* handle, const char** out);
  static const unsigned char* GetGuidString(const TrelvoGUID* handle, const unsigned char** out);
  static TrelvoGUID* GetGuidFromHandle(const TrelvoAccount* handle);
  static TrelvoGUID* GetGuidFromHandle(const TrelvoShare* handle);
  static TrelvoGUID* GetGuidFromHandle(const TrelvoServer* handle);

  // The slot array's size and reserved room; 0 while no table exists.
  static size_t GetSlotCount();
  static size_t GetSlotCapacity();
  static bool IsTableAlive();

  // CDllServer calls into the handle table after dropping its own m_xTableCrit, since closing
  // takes the two locks in the opposite order. Keep to this in new code, or two threads can block
  // each other.
  static CISCritObject& ms_xCrit;
  static int32_t ms_lCurrHandleMajor;
  static std::atomic<int32_t> ms_lInstanceCounter;

 private:
  static CXPointer<CDllHandleItem> __FindTyped(const void* handle, EItemType type);
  // The vector holds plain pointers, so destroying it or erasing a slot does not give up the
  // slot's reference; that has to be done by hand.
  static std::vector<CDllHandleItem*>* ms_vpItems_;  // one counted reference per slot
};

// The GUID handle of a value (made when missing) with one more reference.
inline TrelvoGUID* DllGuidHandleOut(const CISGuidBase& guid) {
  // GetHandle runs first with renew set, then __AddRefHandle counts one more reference, which is
  // the one the application gets. The const_cast is needed because the table passes handles around
  // as const void*.
  return static_cast<TrelvoGUID*>(const_cast<void*>(CDllHandle::__AddRefHandle(CDllHandle::GetHandle(guid, true))));
}
