/*
 * Finds out what a command changed in an account, share, membership or device and reports it.
 * SetObject keeps a snapshot of an object and must run before the change; LogAfter compares the
 * present data with it, sends a notification stream for each record with changed fields and, with
 * printing on, prints old and new values. The snapshot is then renewed, so a second LogAfter
 * reports only later changes. The remaining functions pass transfer progress, errors and pushed
 * messages to process-wide callbacks and do nothing while the callback is null.
 */
#include "xdlllog.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "isblob.h"
#include "issynccommon.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xnotification.h"
#include "xpc.h"
#include "xx.h"

std::atomic<bool> CXDllLog::ms_bPrintf{false};
std::atomic<TP_DLLLOG_CALLBACK> CXDllLog::ms_CallBack{nullptr};
std::atomic<TP_DLLLOG_BEGINEND> CXDllLog::ms_CallBackBeginEnd{nullptr};
std::atomic<TP_DLLLOG_FILE_1> CXDllLog::ms_CallBackFile_1{nullptr};
std::atomic<TP_DLLLOG_FILE_2> CXDllLog::ms_CallBackFile_2{nullptr};
std::atomic<TP_DLLLOG_FILE_ERROR> CXDllLog::ms_CallBackFileError{nullptr};
CISCritObject &CXDllLog::ms_xCrit = *new CISCritObject;  // outlives library threads at exit
// The keys of the headers printed last, shared by all logs of the process, so a header is due only
// when a key differs. CPrinter::__Keys reads and writes them under ms_xCrit.
CISGuidBase CXDllLog::ms_xPrintedAccountGuid;
CISGuidBase CXDllLog::ms_xPrintedGroupGuid;
CISGuidBase CXDllLog::ms_xPrintedGPCGuid;
CISGuidBase CXDllLog::ms_xPrintedPCGuid;

namespace {
constexpr int kStreamSize = 1024;

// A fixed-width text field as its text (up to the first NUL).
std::string FieldText(const UTF8 *field, int width) {
  // A field filled to its full width has no NUL, and the width then bounds the text: four bytes
  // abcd in a field of width 4 give all four.
  const void *end = memchr(field, 0, size_t(width));
  const int n = end ? int(static_cast<const UTF8 *>(end) - field) : width;
  return std::string(reinterpret_cast<const char *>(field), size_t(n));
}

const char *StatusText(EStatus s) {
  const char *t = CXAccount::GetText(s);
  // Drops the first eight characters of a longer text: twelve characters leave the last four. A
  // text of eight or fewer is kept whole, so the result is never empty because of the cut.
  return strlen(t) > 8 ? t + 8 : t;
}

std::string TimeText(__int64 t) {
  char b[64];
  ISTime::ISTimeFormat(b, int(sizeof b), t);
  return b;
}

void CloseStream(CXParams &p) { p.AddTag(EParamTag_End); }
}  // namespace

// The field lines of one LogAfter; prints only while printing is on.
class CXDllLog::CPrinter {
 public:
  // With printing on, the lock is held as long as the printer lives, which is the whole of
  // LogAfter. This keeps the lines of two threads apart and guards the printed keys, but it also
  // means that the notifications are sent with ms_xCrit held. With printing off no lock is taken.
  CPrinter(CXDllLog &log, bool on) : m_rLog(log), m_bOn(on), m_xLock(on ? &ms_xCrit : nullptr) {}
  ~CPrinter() {
    // Runs before the member m_xLock is destroyed, so the output is flushed while the lock is
    // still held.
    if (m_bOn) fflush(stdout);
  }
  bool On() const { return m_bOn; }
  void Text(const char *label, const std::string &before, const std::string &after) {
    if (!m_bOn) return;
    __Keys();
    // Each value is padded and cut to 20 characters: a name of 25 shows its first 20 here, while
    // the notification carries it in full.
    printf("\t%s %-20.20s --> %-20.20s\n", label, before.c_str(), after.c_str());
  }
  void Bits(const char *label, unsigned before, unsigned after) {
    if (!m_bOn) return;
    __Keys();
    printf("\t%s %04X                 --> %04X\n", label, before, after);
  }
  void SyncType(const char *label, ESyncType before, ESyncType after) {
    if (!m_bOn) return;
    __Keys();
    printf("\t%s %-20ls --> %-20ls\n", label, CISSyncCommon::GetSyncTypeText(before),
           CISSyncCommon::GetSyncTypeText(after));
  }

 private:
  // Called before each field line, so a record whose fields are all unchanged prints no header.
  // Without a valid account key, as when only a device was logged, the account part is passed
  // over; the device has its own test because it does not hang below an account.
  void __Keys() {
    const CXDllLog &l = m_rLog;
    if ((l.m_xAccountKey != ms_xPrintedAccountGuid || l.m_xGroupKey != ms_xPrintedGroupGuid ||
         l.m_xGPCKey != ms_xPrintedGPCGuid) &&
        l.m_xAccountKey.IsValidGuid()) {
      printf("-------- Account %s --------\n", CISGuid(l.m_xAccountKey).GuidToString());
      ms_xPrintedAccountGuid = l.m_xAccountKey;
      if (l.m_xGPCKey.IsValidGuid()) {
        printf("-------- Share   %s --------\n", CISGuid(l.m_xGroupKey).GuidToString());
        printf("-------- Node    %s --------\n", CISGuid(l.m_xGPCKey).GuidToString());
        ms_xPrintedGroupGuid = l.m_xGroupKey;
        ms_xPrintedGPCGuid = l.m_xGPCKey;
      } else if (l.m_xGroupKey.IsValidGuid()) {
        printf("-------- Share   %s --------\n", CISGuid(l.m_xGroupKey).GuidToString());
        ms_xPrintedGroupGuid = l.m_xGroupKey;
      }
    }
    if (l.m_xPCKey != ms_xPrintedPCGuid && l.m_xPCKey.IsValidGuid()) {
      printf("======== Device  %s ========\n", CISGuid(l.m_xPCKey).GuidToString());
      ms_xPrintedPCGuid = l.m_xPCKey;
    }
  }

  CXDllLog &m_rLog;
  bool m_bOn;
  CISCrit m_xLock;
};

CXDllLog::CXDllLog(CXX *root, EParamTag command) : m_eCommand(command), m_pRoot(root) {}

// Flushes the objects even if LogAfter was never called. The table lock is held over all four;
// without a root there is no table lock to take.
CXDllLog::~CXDllLog() {
  {
    CISCrit lock(m_pRoot != nullptr ? &m_pRoot->GetTableCrit() : nullptr);
    if (m_pAccount) m_pAccount->FlushAccountItem();
    if (m_pGroup) m_pGroup->FlushItem();
    if (m_pGPC) m_pGPC->FlushGPCItem();
    if (m_pPC) m_pPC->FlushItem(true);
  }
}

CISSyncCommon *CXDllLog::GetCommon() const { return m_pRoot != nullptr ? m_pRoot->GetSyncCommon() : nullptr; }

// A null object leaves the earlier one in place. The log keeps a pointer to the live data next to
// the copy, so the object's data must stay where it is until LogAfter has run. Calling this again
// for the same object renews the snapshot, and changes made up to then are no longer reported.
void CXDllLog::SetObject(CXAccount *account) {
  if (account == nullptr) return;
  m_pAccount = account;
  if (!m_pAccountCopy) m_pAccountCopy.reset(new CXAccountData1());
  m_pAccountData = &account->GetData1();
  // Copied as raw bytes, padding included, because Unchanged compares raw bytes: a member-wise
  // copy could differ in the padding alone.
  memcpy(static_cast<void *>(m_pAccountCopy.get()), m_pAccountData, sizeof(CXAccountData1));
}

void CXDllLog::SetObject(CXGroup *share) {
  if (share == nullptr) return;
  m_pGroup = share;
  if (!m_pGroupCopy) m_pGroupCopy.reset(new CXGroupData());
  m_pGroupData = &share->GetData();
  memcpy(static_cast<void *>(m_pGroupCopy.get()), m_pGroupData, sizeof(CXGroupData));
}

void CXDllLog::SetObject(CXGPC *node) {
  if (node == nullptr) return;
  m_pGPC = node;
  // The membership's data is read as copies: the sync thread reads and changes it under its own lock.
  m_pGPCCopy.reset(new CXGPCData(node->GetData()));
}

void CXDllLog::SetObject(CXPC *device) {
  if (device == nullptr) return;
  m_pPC = device;
  if (!m_pPCCopy) m_pPCCopy.reset(new CXPCData(true));
  m_pPCData = &device->GetData();
  memcpy(static_cast<void *>(m_pPCCopy.get()), m_pPCData, sizeof(CXPCData));
}

// The status is ignored: changes are reported even when the command failed. Account and share come
// before the membership, so new parents are announced ahead of what refers to them. The print flag
// is read once and holds for the whole call.
void CXDllLog::LogAfter(EParamStat) {
  CPrinter out(*this, ms_bPrintf.load());
  __LogAccount(out);
  __LogGroup(out);
  __LogGPC(out);
  __LogPC(out);
}

// An empty guid stands for a key that the changed record does not have: an account change passes
// only the account, a membership change all three.
void CXDllLog::__TrackChanges(CXParams &params, const CISGuidBase &account, const CISGuidBase &share,
                              const CISGuidBase &device) {
  CXNotification::SendNotification(params, account, share, device);
}

// The field part of one change notification.
class CXDllLogSection {
 public:
  // Each method below compares one field and, on a difference, appends its tag and then the new
  // value. The old value goes to the printed line only, so receivers of the notification never see
  // it.
  CXDllLogSection(CXParams &p, CXDllLog::CPrinterRef out) : m_rParams(p), m_rOut(out) {}
  bool Changed() const { return m_bChanged; }
  void Text(EParamTag tag, const char *label, const UTF8 *now, const UTF8 *was, int width) {
    if (memcmp(now, was, size_t(width)) == 0) return;
    const std::string t = FieldText(now, width);
    __Tag(tag);
    m_rParams.AddParam(CLBText(t.c_str()));
    m_rOut.Text(label, FieldText(was, width), t);
  }
  void Guid(EParamTag tag, const char *label, const CISGuidBase &now, const CISGuidBase &was) {
    if (now == was) return;
    __Tag(tag);
    m_rParams.AddParam(now);
    m_rOut.Text(label, CISGuid(was).GuidToString(), CISGuid(now).GuidToString());
  }
  void Time(EParamTag tag, const char *label, __int64 now, __int64 was) {
    if (now == was) return;
    __Tag(tag);
    m_rParams.AddParam((long long)now);
    m_rOut.Text(label, TimeText(was), TimeText(now));
  }
  void Delay(EParamTag tag, const char *label, int32_t now, int32_t was) {
    if (now == was) return;
    __Tag(tag);
    m_rParams.AddParam(int(now));
    m_rOut.Text(label, TimeText(was), TimeText(now));
  }
  void Bits(EParamTag tag, const char *label, uint8_t now, uint8_t was) {
    if (now == was) return;
    __Tag(tag);
    // The bits go out as a signed byte, so 0x80 is sent as -128 while the printed line shows 0080.
    m_rParams.AddParam((long long)int8_t(now));
    m_rOut.Bits(label, was, now);
  }
  void Status(EParamTag tag, const char *label, EStatus now, EStatus was) {
    if (now == was) return;
    __Tag(tag);
    m_rParams.AddParam(now);
    m_rOut.Text(label, StatusText(was), StatusText(now));
  }
  void Sync(EParamTag tag, const char *label, ESyncType now, ESyncType was) {
    if (now == was) return;
    __Tag(tag);
    m_rParams.AddParam(now);
    m_rOut.SyncType(label, was, now);
  }

 private:
  // The field methods must add their tags through here: a tag added directly would leave
  // m_bChanged false, and the finished stream might not be sent.
  void __Tag(EParamTag tag) {
    m_rParams.AddTag(tag);
    m_bChanged = true;
  }
  CXParams &m_rParams;
  CXDllLog::CPrinterRef m_rOut;
  bool m_bChanged = false;
};

// A cheap way out before a stream is built. It covers the whole structure, so a mismatch says only
// that some byte differs, not that a reported field does.
template <class Data>
static bool Unchanged(const Data *now, const Data &was) {
  return memcmp(static_cast<const void *>(now), static_cast<const void *>(&was), sizeof(Data)) == 0;
}

// Overwrites the snapshot with all bytes of the present data, so that the next Unchanged holds
// until something changes again.
template <class Data>
static void Refresh(Data &was, const Data *now) {
  memcpy(static_cast<void *>(&was), static_cast<const void *>(now), sizeof(Data));
}

void CXDllLog::__LogAccount(CPrinter &out) {
  if (!m_pAccountCopy || m_pAccountData == nullptr || Unchanged(m_pAccountData, *m_pAccountCopy)) return;
  const CXAccountData1 &now = *m_pAccountData;
  const CXAccountData1 &was = *m_pAccountCopy;
  CXParams p(kStreamSize, kStreamSize);
  p.AddTag(EParamTag_PushedMessage_ChangedNotification);
  p.AddTag(EParamTag_Changed_Account);
  p.AddParam(now.m_xGuid);
  if (out.On()) m_xAccountKey = now.m_xGuid;
  // Leaving DoNotSave for a higher status counts as creation. The full record then goes in front
  // of the changed fields, and since the status differs too, the stream is sure to be sent.
  if (was.m_eStatus == EStatus_DoNotSave && now.m_eStatus > EStatus_DoNotSave) {
    CISBlob record;
    now.BlobFromStruct__(record, false);
    p.AddTag(EParamTag_Created_Account);
    p.AddParam(record);
  }
  CXDllLogSection f(p, out);
  f.Text(EParamTag_Changed_AccName, "AccName     ", now.m_szName, was.m_szName, int(sizeof now.m_szName));
  f.Bits(EParamTag_Changed_AccKeyBits, "AccKBits    ", now.m_ucKeyInfo, was.m_ucKeyInfo);
  f.Status(EParamTag_Changed_AccStatus, "AccStatus   ", now.m_eStatus, was.m_eStatus);
  // The bytes may differ in a field that is not listed above; then nothing is sent and only the
  // snapshot is renewed.
  if (f.Changed()) {
    CloseStream(p);
    __TrackChanges(p, now.m_xGuid, CISGuidBase(), CISGuidBase());
  }
  // Has to stay last: was refers to this very copy, and every comparison above would find no
  // change after it.
  Refresh(*m_pAccountCopy, m_pAccountData);
}

void CXDllLog::__LogGroup(CPrinter &out) {
  if (!m_pGroupCopy || m_pGroupData == nullptr || Unchanged(m_pGroupData, *m_pGroupCopy)) return;
  const CXGroupData &now = *m_pGroupData;
  const CXGroupData &was = *m_pGroupCopy;
  CXParams p(kStreamSize, kStreamSize);
  p.AddTag(EParamTag_PushedMessage_ChangedNotification);
  p.AddTag(EParamTag_Changed_Share);
  p.AddParam(now.m_xAccount);
  p.AddParam(now.m_xGroup);
  if (out.On()) {
    m_xAccountKey = now.m_xAccount;
    m_xGroupKey = now.m_xGroup;
  }
  if (was.m_eStatus == EStatus_DoNotSave && now.m_eStatus > EStatus_DoNotSave) {
    // A new share expects its account to have been given to this log through SetObject, with a
    // status above DoNotSave. The assert only reports a breach; the notification is still built.
    if (!m_pAccountData || m_pAccountData->m_eStatus <= EStatus_DoNotSave) IS_ASSERT();
    CISBlob record;
    now.BlobFromStruct(record);
    p.AddTag(EParamTag_Created_Share);
    p.AddParam(record);
  }
  CXDllLogSection f(p, out);
  f.Text(EParamTag_Changed_ShareName, "ShareName   ", now.m_szName, was.m_szName, int(sizeof now.m_szName));
  f.Text(EParamTag_Changed_ShareDescr, "ShareDescr  ", now.m_szDescription, was.m_szDescription,
         int(sizeof now.m_szDescription));
  f.Guid(EParamTag_Changed_ShareOwner, "ShareOwner  ", now.m_xOwnerPC, was.m_xOwnerPC);
  f.Time(EParamTag_Changed_ShareExpire, "ShareExpire ", now.m_i64Expiration, was.m_i64Expiration);
  f.Bits(EParamTag_Changed_ShareKeyBits, "ShareKBits  ", now.m_ucKeyInfo, was.m_ucKeyInfo);
  f.Sync(EParamTag_Changed_ShareSyncType, "ShareSynType", now.m_eSyncType, was.m_eSyncType);
  f.Status(EParamTag_Changed_ShareStatus, "ShareStatus ", now.m_eStatus, was.m_eStatus);
  if (f.Changed()) {
    CloseStream(p);
    __TrackChanges(p, now.m_xAccount, now.m_xGroup, CISGuidBase());
  }
  Refresh(*m_pGroupCopy, m_pGroupData);
}

void CXDllLog::__LogGPC(CPrinter &out) {
  if (!m_pGPCCopy || !m_pGPC) return;
  // One copy is taken and used throughout, so the comparison, the stream and the renewed snapshot
  // agree. A change made by another thread after this point is found by the next LogAfter.
  const CXGPCData now = m_pGPC->GetData();
  if (Unchanged(&now, *m_pGPCCopy)) return;
  const CXGPCData &was = *m_pGPCCopy;
  CXParams p(kStreamSize, kStreamSize);
  const bool created = was.GetStatus() == EStatus_DoNotSave && now.GetStatus() > EStatus_DoNotSave;
  if (created) {
    if (!m_pAccountData || m_pAccountData->m_eStatus <= EStatus_DoNotSave) IS_ASSERT();
    if (!m_pGroupData || m_pGroupData->m_eStatus <= EStatus_DoNotSave) IS_ASSERT();
    if (!m_pPCData || m_pPCData->m_eStatus <= EStatus_DoNotSave) IS_ASSERT();
    // A new membership is sent together with its account and share records, in that order, so that
    // a receiver can build the parents first.
    CISBlob records;
    if (m_pAccountData) m_pAccountData->BlobFromStruct__(records, false);
    if (m_pGroupData) m_pGroupData->BlobFromStruct(records);
    now.BlobFromStruct(records);
    // Unlike the other records, creation forms a message of its own here. The stream then holds
    // two, Created_Node with the records and Changed_Node with keys and fields, closed by a single
    // End tag.
    p.AddTag(EParamTag_PushedMessage_ChangedNotification);
    p.AddTag(EParamTag_Created_Node);
    p.AddParam(records);
  }
  p.AddTag(EParamTag_PushedMessage_ChangedNotification);
  p.AddTag(EParamTag_Changed_Node);
  p.AddParam(now.m_xAccount);
  p.AddParam(now.m_xGroup);
  p.AddParam(now.m_xPC);
  if (out.On()) {
    m_xAccountKey = now.m_xAccount;
    m_xGroupKey = now.m_xGroup;
    m_xGPCKey = now.m_xPC;
  }
  CXDllLogSection f(p, out);
  f.Text(EParamTag_Changed_NodeSyncPath, "NodeSyncPath", now.m_szSyncPath, was.m_szSyncPath,
         int(sizeof now.m_szSyncPath));
  f.Text(EParamTag_Changed_NodeEMail, "NodeEMail   ", now.m_szEmail, was.m_szEmail, int(sizeof now.m_szEmail));
  f.Guid(EParamTag_Changed_NodeEMailGuid, "NodeEMailGui", now.m_xEmailGuid, was.m_xEmailGuid);
  f.Delay(EParamTag_Changed_NodeEMailDelay, "NodeEMDelay ", now.m_nEmailDelay, was.m_nEmailDelay);
  f.Time(EParamTag_Changed_NodeExpire, "NodeExpire  ", now.m_i64Expiration, was.m_i64Expiration);
  f.Status(EParamTag_Changed_NodeStatus, "NodeStatus  ", now.GetStatus(), was.GetStatus());
  f.Sync(EParamTag_Changed_NodeSyncType, "NodeSyncType", now.GetSyncType(), was.GetSyncType());
  // Creation is tested as well, since its message is already in the stream and must go out.
  if (f.Changed() || created) {
    CloseStream(p);
    __TrackChanges(p, now.m_xAccount, now.m_xGroup, now.m_xPC);
  }
  Refresh(*m_pGPCCopy, &now);
}

void CXDllLog::__LogPC(CPrinter &out) {
  if (!m_pPCCopy || m_pPCData == nullptr || Unchanged(m_pPCData, *m_pPCCopy)) return;
  const CXPCData &now = *m_pPCData;
  const CXPCData &was = *m_pPCCopy;
  CXParams p(kStreamSize, kStreamSize);
  p.AddTag(EParamTag_PushedMessage_ChangedNotification);
  p.AddTag(EParamTag_Changed_Device);
  p.AddParam(now.m_xGuid);
  if (out.On()) m_xPCKey = now.m_xGuid;
  if (was.m_eStatus == EStatus_DoNotSave && now.m_eStatus > EStatus_DoNotSave) {
    CISBlob record;
    // Written from a copy, so whatever BlobFromStruct alters in the structure stays out of the
    // live device data.
    CXPCData image = now;
    EDirtyFlag flags = EDirtyFlag_None;
    image.BlobFromStruct(record, false, flags);
    p.AddTag(EParamTag_Created_Device);
    p.AddParam(record);
  }
  CXDllLogSection f(p, out);
  f.Text(EParamTag_Changed_DevName, "DevName     ", now.m_szPCName, was.m_szPCName, int(sizeof now.m_szPCName));
  f.Text(EParamTag_Changed_DevUserName, "DevUserName ", now.m_szUserName, was.m_szUserName,
         int(sizeof now.m_szUserName));
  f.Status(EParamTag_Changed_DevStatus, "DevStatus   ", now.m_eStatus, was.m_eStatus);
  if (f.Changed()) {
    CloseStream(p);
    __TrackChanges(p, CISGuidBase(), CISGuidBase(), now.m_xGuid);
  }
  Refresh(*m_pPCCopy, m_pPCData);
}

// The begin and end calls below all meet here: a begin fills begun and leaves ended at None, an
// end does the reverse. The pointer is loaded once into fn, so the test and the call see the same
// callback even if another thread replaces it in between.
void CXDllLog::__BeginEnd(CXX *root, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive begun, ECBActive ended,
                          ESize size) {
  if (TP_DLLLOG_BEGINEND fn = ms_CallBackBeginEnd.load(std::memory_order_acquire))
    fn(root, content, keyHash, begun, ended, size);
}

void CXDllLog::CallBackToDLL__Begin(CXX *root, CISSyncFile *file, ECBActive bits, ESize size) {
  if (file == nullptr) {
    IS_ASSERT();
    return;
  }
  // The callback gets the address of this local copy, so it must not keep the pointer after it
  // returns.
  const CISHashAndSize content = file->GetHashAndSize();
  __BeginEnd(root, &content, file->GetKeyHash(), bits, ECBActive_None, size);
}

void CXDllLog::CallBackToDLL__End(CXX *root, CISSyncFile *file, ECBActive bits, ESize size) {
  if (file == nullptr) {
    IS_ASSERT();
    return;
  }
  const CISHashAndSize content = file->GetHashAndSize();
  __BeginEnd(root, &content, file->GetKeyHash(), ECBActive_None, bits, size);
}

void CXDllLog::CallBackToDLL__Begin(CXX *root, const CISHashAndSize &content, const CXKeyHash &keyHash, ECBActive bits,
                                    ESize size) {
  __BeginEnd(root, &content, keyHash, bits, ECBActive_None, size);
}

void CXDllLog::CallBackToDLL__End(CXX *root, const CISHashAndSize &content, const CXKeyHash &keyHash, ECBActive bits,
                                  ESize size) {
  __BeginEnd(root, &content, keyHash, ECBActive_None, bits, size);
}

// For activity without a particular file: the callback gets a null content pointer and must allow
// for it.
void CXDllLog::CallBackToDLL__Begin(CXX *root, ECBActive bits, ESize size) {
  __BeginEnd(root, nullptr, CXKeyHash(CXKeyHash::eComputeFromKey), bits, ECBActive_None, size);
}

void CXDllLog::CallBackToDLL__End(CXX *root, ECBActive bits, ESize size) {
  __BeginEnd(root, nullptr, CXKeyHash(CXKeyHash::eComputeFromKey), ECBActive_None, bits, size);
}

// Sends the same bit and size as CallBackToDLL__EndSilent, so a listener can pair the two; keep
// both in step.
void CXDllLog::CallBackToDLL__BeginSilent(CXX *root) {
  __BeginEnd(root, nullptr, CXKeyHash(CXKeyHash::eComputeFromKey), ECBActive_Silent, ECBActive_None, ESize(3));
}

void CXDllLog::CallBackToDLL__EndSilent(CXX *root) {
  __BeginEnd(root, nullptr, CXKeyHash(CXKeyHash::eComputeFromKey), ECBActive_None, ECBActive_Silent, ESize(3));
}

void CXDllLog::LogFileTransfer(CISSyncFile *file, ETransferPosition position, unsigned int number) {
  if (TP_DLLLOG_FILE_1 fn = ms_CallBackFile_1.load(std::memory_order_acquire)) fn(file, position, number);
}

void CXDllLog::LogFileTransfer(CXShareNodeFile *file, ESyncProgress progress, ESyncDirection direction) {
  if (TP_DLLLOG_FILE_2 fn = ms_CallBackFile_2.load(std::memory_order_acquire)) fn(file, progress, direction);
}

// With no callback set the error leaves no trace here, so a caller cannot rely on this for
// handling it.
void CXDllLog::LogFileError(CXShareNodeFile *file, ESyncDirection direction, int error) {
  if (TP_DLLLOG_FILE_ERROR fn = ms_CallBackFileError.load(std::memory_order_acquire)) fn(file, direction, error);
}

// Without a callback the pushed stream is left unread.
void CXDllLog::CallBackFromSystem(CXX *root, CXParams &pushed, CXTcpStatus *status) {
  if (TP_DLLLOG_CALLBACK fn = ms_CallBack.load(std::memory_order_acquire)) fn(root, pushed, status);
}
