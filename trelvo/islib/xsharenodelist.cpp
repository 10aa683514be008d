// A share node's records (the one form in which a node travels in messages and
// files) and its list file.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "issyncserver.h"
#include "istime.h"
#include "tracer.h"
#include "xaes.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xsettings.h"
#include "xx.h"
#include "xparams.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"
#include "xsharenodeversions.h"
#if TRELVO_WINDOWS_FLAVOUR
#include "lbmutex.h"
#endif

namespace {

const int kStreamSize = 1024;
// The fewest bytes one file record takes (a filename id and one item flag word).
const int kSmallestFileRecord = 4;
// More files than any node holds; an announced count above it is not believed.
const int kMostFiles = 1000000;
// Names beyond this many in a device node's send set (and beyond half its files) give way to a walk of every
// file at the next push.
const size_t kMostSendNames = 1024;

// A null buffer gives an empty string, so the result can go straight to a logger's %s.
std::string Narrow(const CLBText &t) {
  const UTF8 *u = t.BufferUTF8Const();
  return u ? reinterpret_cast<const char *>(u) : "";
}

// Both strings are handed over whatever the format uses; a format with a single %s takes the first
// and ignores the other. A node without a common object still gets its line out through the static
// logger.
void Log0(CISSyncCommon *common, const char *format, const std::string &a, const std::string &b = std::string()) {
  if (common)
    common->Logger(0, format, a.c_str(), b.c_str());
  else
    CISSyncCommon::LoggerStatic(0, format, a.c_str(), b.c_str());
}

// Reads past the item records of a dropped file record.
bool SkipItemRecords(CXParams &stream) {
  // The tag is only peeked at, so the first one that is not an item's stays unread for the caller,
  // which expects the next file's name or id, or the end tag, there.
  while (!stream.IsEndOfData() && stream.PeekTag() == CXParams::eTypeEnFl) {
    CXShareNodeItem dropped(true);
    if (!dropped.StructFromBlob(stream)) return false;
  }
  return true;
}

}  // namespace

// Only a server instance or a clone has a list file, and its name must be set before this is
// called. The reference is to the node's own member, so it must not outlive the node.
const CLBText &CXShareNode::__GetFileNameForShareNode() const {
  if (!m_bServerInstance && !m_bCloned) IS_ASSERT();
  if (m_xListFile.m_sName.isEmpty()) IS_ASSERT();
  return m_xListFile.m_sName;
}

// ---- node records ---------------------------------------------------------------------

// Gives the node the next connection sequence unless it has one: true for the one caller that did.
bool CXShareNode::__ClaimConnectionSequence() {
  // This test spares the shared counter when the node is already numbered. Two callers can both
  // get past it at 0; the exchange then succeeds for just one of them, and the number drawn by the
  // other is left unused, so sequences may have gaps.
  if (m_nConnectionShareNodeSequence.load() != 0) return false;
  int none = 0;
  return m_nConnectionShareNodeSequence.compare_exchange_strong(none, ++ms_lConnectionShareNodeSequence);
}

// Writes the tag, the node's fields, the file records and an end tag. Where `always` comes back
// false, `mark` is the position after the fields, and a record with no file behind them is taken
// back whole. With start 100 and mark 112, a write position still at 112 is reset to 100 and the
// answer is false; at 140 the end tag is added and the answer is true.
bool CXShareNode::BlobFromStruct(CXParams &stream, EParamTag tag, CISSyncServer *session) {
  const int start = stream.GetWritePos();
  stream.AddTag(tag);
  bool always = true;
  int mark = 0;
  if (!__AddNodeFields(stream, tag, start, session, always, mark)) return false;
  __AddFileRecords(stream, tag);
  const bool toServer = !m_bServerInstance;
  if (always || stream.GetWritePos() > mark) {
    stream.AddTag(EParamTag_End);
    // A device's known list holds only the files it is to fetch: the others keep what they have still to tell
    // (a name not yet sent) for a later push.
    const bool left = tag != EParamTag_SharenodesInFile && ValidateMustSendChanges(toServer);
    if (left && tag != EParamTag_LastServerKnownList) IS_ASSERT();
    return true;
  }
  stream.ResetPutIndex(start);
  if (ValidateMustSendChanges(toServer)) IS_ASSERT();
  return false;
}

bool CXShareNode::__AddNodeFields(CXParams &stream, EParamTag tag, int start, CISSyncServer *session, bool &always,
                                  int &mark) {
  switch (tag) {
    case EParamTag_ClientValidNodelist:
      // The sequence must have been claimed before this tag is written; here that happens under
      // LastServerKnownList or LastShareList.
      if (m_nConnectionShareNodeSequence == 0 || m_bServerInstance) IS_ASSERT();
      // Cleared before the file records are gathered: a change that raises the flag while they are
      // being written keeps it raised for the next push. Clearing it afterwards would lose that
      // change.
      m_bMustSendChangesToServer = false;
      stream.AddParam(m_nConnectionShareNodeSequence);
      // The count can be higher than the number of records that follow, since __AddFileRecords
      // leaves files out. The reader therefore uses it only to reserve room and reads on until the
      // records end.
      stream.AddParam(GetFileCount());
      always = false;
      mark = stream.GetWritePos();
      break;
    case EParamTag_LastServerKnownList:
      // A known list may go out only from the call that numbers the node. A sequence already there
      // means that the node is in use on a connection, and the list is refused.
      if (!__ClaimConnectionSequence()) {
        CISSyncCommon::LoggerStatic(0, "Same ShareNode(device) is already active on another connection\n");
        CISSyncCommon::LoggerStatic(0, "**************************************************************\n");
        IS_ASSERT();
#if !TRELVO_WINDOWS_FLAVOUR
        if (session) session->CleanupConnection();
#endif
        return false;
      }
      stream.AddParam(m_xAccountGuid);
      stream.AddParam(m_xShareGuid);
      stream.AddParam(m_nConnectionShareNodeSequence);
      stream.AddParam(GetFileCount());
      break;
    case EParamTag_ServerWantedListChanges:
      if (!TestMustSendChangesToClient(true, false)) {
        // BlobFromStruct has already written the tag, so it has to be taken back before the answer
        // is false.
        stream.ResetPutIndex(start);
        return false;
      }
      m_bMustSendChangesToClient = false;
      if (m_nConnectionShareNodeSequence == 0) IS_ASSERT();
      stream.AddParam(m_nConnectionShareNodeSequence);
      always = false;
      mark = stream.GetWritePos();
      break;
    case EParamTag_SharenodesInFile:
      stream.AddParam(m_xAccountGuid);
      stream.AddParam(m_xShareGuid);
      stream.AddParam(GetFileCount());
      // Two layouts share this tag, and the stream does not say which one it holds: the reader
      // chooses by its own m_bRevivIdoder. The order here must stay the same as in
      // __ReadNodeFields, and CloneShareNode writes the first layout by hand as well.
      if (m_bRevivIdoder) {
        if (m_nConnectionShareNodeSequence != 0) IS_ASSERT();
        stream.AddParam((long long)m_i64NextSeqNumber_.load());
        stream.AddParam(int(m_lLastFilenameId.load()));
        stream.AddParam(m_eMinSyncType);
      } else {
        if (m_nConnectionShareNodeSequence == 0) IS_ASSERT();
        stream.AddParam(m_xDeviceOwnerAccountGuid_);
        stream.AddParam(m_eNodeSyncType);
      }
      break;
    case EParamTag_LastShareList:
      // Unlike in the known list, a sequence claimed earlier is no obstacle here: the result is
      // ignored and the number the node has is sent.
      __ClaimConnectionSequence();
      stream.AddParam(m_xAccountGuid);
      stream.AddParam(m_xShareGuid);
      stream.AddParam(m_nConnectionShareNodeSequence);
      stream.AddParam(GetFileCount());
      break;
    case EParamTag_LocalRestoreList:
      stream.AddParam(m_xAccountGuid);
      stream.AddParam(m_xShareGuid);
      stream.AddParam(GetFileCount());
      break;
    default: IS_ASSERT(); return false;
  }
  return true;
}

namespace {

// A name longer than a text parameter holds would leave a record no reader can place.
bool NameFitsRecord(const CXShareNodeFile &file) {
  const CLBText &rel = file.FileNameRel();
  if (rel.lengthUTF8() <= CXParams::mc_nMaxBinary) return true;
  CISSyncCommon::LoggerStatic(0, "File name too long for a node record, left out: %s\n",
                              Narrow(rel).substr(0, 200).c_str());
  return false;
}

}  // namespace

void CXShareNode::__AddFileRecords(CXParams &stream, EParamTag tag) {
  if (tag == EParamTag_SharenodesInFile) {
    // A list file's records change nothing: written under one hold of the node's lock, the list read in place.
    CISCrit lock(m_pLock);
    for (const CXPointer<CXShareNodeFile> &file : m_vFiles)
      if (file->__MayWriteRecord(tag) && NameFitsRecord(*file)) file->__AddListFileRecord(stream);
    return;
  }
  // Only the files with something to write: the others are passed over under one hold of the lock. A push
  // visits only the files its send set names, where that set is known; a walk of every file makes it known.
  const bool push = tag == EParamTag_ServerWantedListChanges && __IsSendSetKept();
  // The files are picked under the lock and written after that hold has ended, so building the
  // records does not keep other threads from the list.
  std::vector<CXPointer<CXShareNodeFile>> files;
  {
    CISCrit lock(m_pLock);
    std::vector<CXPointer<CXShareNodeFile>> named;
    // Taking the names empties the set in the same hold of the lock. A file marked while this push
    // is writing goes into the new set and is seen by the next push.
    const bool known = push && __SendFiles(named, true);
    // The walk below visits the whole list, so from here on an empty set is a true account of what
    // is left to send. The reset and the walk need the same hold of the lock, or a mark made
    // between them would be lost.
    if (push && !known) __ResetSendSet(true);
    for (const CXPointer<CXShareNodeFile> &file : known ? named : m_vFiles)
      if (file->__MayWriteRecord(tag)) files.push_back(file);
  }
  for (const CXPointer<CXShareNodeFile> &file : files)
    if (NameFitsRecord(*file)) file->BlobFromStruct(stream, tag);
  if (!push) return;
  // A file left out keeps its changes for a later push.
  CISCrit lock(m_pLock);
  // The set was emptied before the writing, so a file that still has changes must be named again.
  // Otherwise the next push, which visits named files only, would pass it by.
  for (const CXPointer<CXShareNodeFile> &file : files)
    if (file->TestMustSendChangesToClient(false)) __MarkForSend(file.get());
}

void CXShareNode::__MarkForSend(CXShareNodeFile *file) {
  if (file == nullptr || !__IsSendSetKept()) return;
  CISCrit lock(m_pLock);
  // With m_bSendAll the next push walks the whole list and needs no names. A file whose generation
  // equals the node's is in the set already; raising the node's generation thus unmarks all files
  // at once without touching them.
  if (m_bSendAll || file->__SendGeneration() == m_uSendGeneration) return;
  // With 1000 files the limit is 1024 names, with 10000 files it is 5000. The mark that finds the
  // set full drops it, and no more names are collected until a push has walked the list.
  if (m_vSendNames.size() >= std::max(kMostSendNames, m_vFiles.size() / 2)) {
    __ResetSendSet(false);
    return;
  }
  file->__SendGeneration() = m_uSendGeneration;
  m_vSendNames.push_back(file->FileNameRel());
}

// With `known` true the empty set means that nothing waits to be sent; with false it means that
// this is not known and the next push has to look at the whole list. The caller holds the node's
// lock.
void CXShareNode::__ResetSendSet(bool known) {
  if (!__IsLockHeld()) IS_ASSERT();
  m_bSendAll = !known;
  ++m_uSendGeneration;
  m_vSendNames.clear();
}

// Appends the files named in the send set to `out`. False means that the set cannot tell, with
// `out` left as it was, and the caller must walk the list itself. Without `take` the names stay
// for a later call.
bool CXShareNode::__SendFiles(std::vector<CXPointer<CXShareNodeFile>> &out, bool take) {
  if (!__IsLockHeld()) IS_ASSERT();
  if (!__IsSendSetKept() || m_bSendAll) return false;
  // In name order, as the list is sorted; a name the list no longer holds is passed over.
  const auto before = [](const CLBText &a, const CLBText &b) { return a.compareIcase(b) < 0; };
  const auto same = [](const CLBText &a, const CLBText &b) { return a.compareIcase(b) == 0; };
  // The generation mark sits on the file object, so a name that has passed to another object can
  // be in the set twice. Sorting brings such doubles together for the unique step, and both
  // compare without regard to case.
  std::sort(m_vSendNames.begin(), m_vSendNames.end(), before);
  m_vSendNames.erase(std::unique(m_vSendNames.begin(), m_vSendNames.end(), same), m_vSendNames.end());
  out.reserve(out.size() + m_vSendNames.size());
  for (const CLBText &name : m_vSendNames) {
    // The search relies on m_vFiles being sorted by CompareName. A list out of order would make it
    // miss files whose changes then go unsent.
    const auto at = std::lower_bound(
        m_vFiles.begin(), m_vFiles.end(), name,
        [](const CXPointer<CXShareNodeFile> &file, const CLBText &n) { return file->CompareName(n) < 0; });
    if (at != m_vFiles.end() && (*at)->CompareName(name) == 0) out.push_back(*at);
  }
  if (take) __ResetSendSet(true);
  return true;
}

bool CXShareNode::StructFromBlob(CXParams &stream, EParamTag tag, int fileCount) {
  // Only a list file has node fields in front of its file records. For the other tags the caller
  // must have read everything up to the first file record.
  bool ok = tag != EParamTag_SharenodesInFile || __ReadNodeFields(stream);
  // The announced count only reserves room, and never more than the records left could fill.
  const int left = std::max(0, stream.GetReadLength() - stream.GetReadPos());
  // An announced 50000 files with 2000 bytes left reserves room for 500, as 2000 / 4 is the
  // smallest of the three. A negative count reserves nothing extra.
  const int room = std::min({std::max(0, fileCount), left / kSmallestFileRecord, kMostFiles});
  __ReserveSize(room, 10);
  bool ended = false;
  if (ok) ok = __ReadFileRecords(stream, tag, ended);
  if (!m_bServerInstance && (tag == EParamTag_LastServerKnownList || tag == EParamTag_LastShareList)) {
    CISCrit lock(m_pLock);
    // Set even when the reading broke off, because the records read up to that point have already
    // been taken into the files.
    m_bWalkDue = true;
  }
  if (ok && ended) {
    // Data that runs out without an end tag gives -1 and so counts as a failure, like a wrong tag:
    // a list cut off between two records is not taken for a complete one.
    const long long next = stream.IsEndOfData() ? -1 : stream.GetTag();
    if (next != EParamTag_End) {
      std::printf("ZZZZZZ: Current tag = %d,  next tag = %d\n", int(tag), int(next));
      ok = false;
    }
  }
  if (!ok) IS_ASSERT();
  return ok;
}

bool CXShareNode::__ReadNodeFields(CXParams &stream) {
  if (m_bRevivIdoder) {
    long long next = 0;
    int lastId = 0;
    ESyncType minType = ESyncType(0);
    // The values are read into locals first, so a record cut short leaves the node's fields as
    // they were.
    if (!(stream.GetParam(next) && stream.GetParam(lastId) && stream.GetParam(minType))) return false;
    m_i64NextSeqNumber_.store(next);
    m_lLastFilenameId.store(lastId);
    if (minType == ESyncType(0)) IS_ASSERT();
    m_eMinSyncType = minType;
    return true;
  }
  CISGuidBase owner;
  ESyncType type = ESyncType(0);
  if (!(stream.GetParam(owner) && stream.GetParam(type))) return false;
  m_xDeviceOwnerAccountGuid_ = owner;
  if (type == ESyncType(0)) IS_ASSERT();
  m_eNodeSyncType = type;
  return true;
}

// A file record starts with a name, an id or both, followed by its items. The first place with
// neither sets `ended` and stops the loop, and the caller then checks that an end tag stands
// there.
bool CXShareNode::__ReadFileRecords(CXParams &stream, EParamTag tag, bool &ended) {
  // Index of the file the previous record belonged to. Records must come in list order: after
  // index 4 a record for 4 (a duplicate) or 3 is refused, while one for 5 or higher goes on.
  int last = -1;
  while (true) {
    CLBText name;
    int id = 0;
    bool hasName = false, hasId = false;
    if (stream.IsNextParam(name)) hasName = stream.GetParam(name);
    if (stream.IsNextParam(id)) {
      hasId = stream.GetParam(id);
      if (hasId && id == 0) IS_ASSERT();
    }
    if (!hasName && !hasId) {
      ended = true;
      return true;
    }
    // A name that would lead outside the folder: the record is read and dropped, and the others are
    // still read.
    if (hasName && !CISFastFile::IsSafeRelativeName(name)) {
      IS_ASSERT();
      // Without this the next round would meet an item where it expects a name or an id, take that
      // for the end of the records, and the whole list would fail.
      if (!SkipItemRecords(stream)) return false;
      continue;
    }
    CXPointer<CXShareNodeFile> file;
    const int index = __FindRecordFile(hasName, name, id, last, file);
    if (index <= last || !file) {
      IS_ASSERT();
      return false;
    }
    last = index;
    if (hasId) file->SetFileNameId(id, false);
    if (!file->StructFromBlob(stream, tag)) return false;
    if (tag == EParamTag_ServerWantedListChanges && !m_bServerInstance) MarkForMerge(file.get());
    if (tag == EParamTag_ClientValidNodelist) __MarkForWalk(file.get());
  }
}

int CXShareNode::__FindRecordFile(bool byName, const CLBText &name, int id, int last,
                                  CXPointer<CXShareNodeFile> &file) {
  CISCrit lock(m_pLock);
  // `last` is -1 before the first record, so it is raised to 0 to serve as the start of the
  // search.
  if (byName) return ____FindFile(name, true, std::max(last, 0), &file);
  // An id that is not found gives a negative index, which the caller's `index <= last` test
  // refuses.
  const int index = __FindFile(id, last);
  if (index >= 0) file = m_vFiles[size_t(index)];
  return index;
}

// ---- the list file ----------------------------------------------------------------------

bool CXShareNode::Load(bool force) {
  // A client node that is no clone has no list file, so there is nothing to wait for.
  if (!m_bServerInstance && !m_bCloned) {
    if (m_bMustLoadFile) IS_ASSERT();
    return true;
  }
  // A clone on the client is read only on request, as LoadLocalRestoreInfo does once it has set
  // the file's name.
  if (!m_bServerInstance && !force) return false;
  if (m_bServerInstance && m_bCloned) return true;
  CXAES *key = __GetListKey();
  // The load flag is still set at this point, so a load that lacks its key can be tried again
  // later.
  if (!key) return false;
  if (!m_bMustLoadFile) return true;
  // Cleared before the reading, so the file is read once whatever comes of it. A failure is
  // remembered in m_bListLoadFailed from here on, and Flush acts on that.
  m_bMustLoadFile = false;
  const char *kind = m_bRevivIdoder ? "RevivIdoder" : "ShareNode";
  const CLBText &fileName = m_xListFile.m_sName;
  const std::string name = Narrow(fileName);
  m_xListFile.ResetChangedFlag();
#if TRELVO_WINDOWS_FLAVOUR
  // Processes never load the same node at once; without the lock it loads all the same.
  CLBMutex nodeLock;
  if (nodeLock.Open(name.c_str())) nodeLock.Lock();
#endif
  int size = 0;
  unsigned char *data = CISFastFile::LoadFile_ST(fileName, &size);
  if (!data || size < 1) {
    IS_ASSERT();
    delete[] data;
    // A file that does not exist is no failed load, and Flush may simply write a new one. One that
    // exists but is empty or unreadable counts as damaged.
    m_bListLoadFailed = CISFastFileItem::FileExist(fileName);
    return false;
  }
  if (size <= 16) IS_ASSERT();
  CXParams stream;
  stream.SetBuffGet(data, size);
  delete[] data;
  if (!stream.DecryptWithCompress(*key) || !stream.ValidateContent()) {
    Log0(GetCommon(), "The %s file is damaged: %s\n", kind, name);
    IS_ASSERT();
    m_bListLoadFailed = true;
    return false;
  }
  // The two kinds of list have different tags, so a restore list is not read as a server list or
  // the other way round.
  const EParamTag wanted = m_bCloned ? EParamTag_LocalRestoreList : EParamTag_SharenodesInFile;
  if (stream.GetTag() != wanted) {
    if (m_bCloned)
      Log0(GetCommon(), "The local restore file has bad typetag: %s\n", name);
    else
      Log0(GetCommon(), "The %s file has bad typetag: %s\n", kind, name);
    IS_ASSERT();
    m_bListLoadFailed = true;
    return false;
  }
  CISGuidBase account, share;
  int count = 0;
  // The list must name this node's own account and share. A file copied over from another share is
  // refused, which is why CloneShareNode writes a new header instead of copying the file.
  bool ok = stream.GetParam(account) && stream.GetParam(share) && stream.GetParam(count) && account == m_xAccountGuid &&
            share == m_xShareGuid;
  if (ok) ok = StructFromBlob(stream, wanted, count);
  // What the reading may have marked as changed came from the file itself and needs no writing
  // back.
  m_bDirty = false;
  {
    // Loaded records are known to no walk, and their changes for the device to no send set.
    CISCrit lock(m_pLock);
    __ResetSendSet(false);
    m_bWalkAll = true;
    m_vWalkNames.clear();
    m_vWalkShareChanged.clear();
    m_uWalkId = __NewWalkId();
  }
  m_bDataExists = true;
  if (m_pVersions) m_pVersions->Load();
  // The records read before the fault stay in the node. The flag makes the next Flush move the old
  // file away before it writes what the node holds.
  if (!ok) {
    IS_ASSERT();
    m_bListLoadFailed = true;
    return false;
  }
  return true;
}

// True means that the way is free for a new list file. The damaged one is renamed to its own name
// plus ".damaged-" and the time, so its content is kept.
bool CXShareNode::__SetAsideDamagedList() {
  const CLBText &fileName = m_xListFile.m_sName;
  if (!CISFastFileItem::FileExist(fileName)) {
    m_bListLoadFailed = false;
    return true;
  }
  char when[64];
  ISTime::ISTimeFormat_ForFileName(when, int(sizeof when), ISTime::ISGetSystemTime());
  CLBText aside(fileName);
  aside += CLBText((".damaged-" + std::string(when)).c_str());
  const std::string asideName = Narrow(aside);
  if (CISFastFileItem::Rename_ST(aside, fileName) != 0) {
    Log0(GetCommon(), "Cannot set the damaged list file aside as %s: %s\n", asideName, Narrow(fileName));
    // The failure flag stays set, so the next Flush tries the rename again before it writes
    // anything.
    return false;
  }
  Log0(GetCommon(), "The damaged list file is kept as %s: %s\n", asideName, Narrow(fileName));
  m_bListLoadFailed = false;
  return true;
}

bool CXShareNode::Flush() {
  if (!m_bServerInstance && !m_bCloned) return true;
  if (!m_bDirty) return true;
  // Cleared before the list is built, so a change made meanwhile marks the node again. The failing
  // paths below set it back, which leaves the write to a later flush.
  m_bDirty = false;
  if (m_bServerInstance && m_bCloned) {
    IS_ASSERT();
    return true;
  }
  if (m_bServerInstance && !m_bRevivIdoder && m_pOwner) {
    // A device's node first flushes the share's node, the one looked up without a device. The
    // comparison with `this` below keeps a node from flushing itself over and over.
    CXPointer<CXShareNode> center =
        m_pOwner->GetShareNode(nullptr, m_xAccountGuid, m_xShareGuid, false, static_cast<CXTcpStatus *>(nullptr));
    if (!center)
      IS_ASSERT();
    else if (center.get() != this)
      center->Flush();
  }
  const CLBText &fileName = m_xListFile.m_sName;
  if (m_xListFile.IsFileChanged(50000000LL)) {
    // A change from outside is only reported: the save goes on and the node's own state replaces
    // it.
    Log0(GetCommon(), "File changed externally: %s\n", Narrow(fileName));
    IS_ASSERT();
  }
  CXParams stream(kStreamSize, kStreamSize);
  CXAES *key = __GetListKey();
  if (!key) {
    IS_ASSERT();
    m_bDirty = true;
    return false;
  }
  BlobFromStruct(stream, m_bCloned ? EParamTag_LocalRestoreList : EParamTag_SharenodesInFile, nullptr);
  stream.EncryptWithCompress(*key);
  if (m_pVersions) m_pVersions->Flush();
  // What failed to load is the only copy of the share's record: it is never overwritten.
  if (m_bListLoadFailed && !__SetAsideDamagedList()) {
    m_bDirty = true;
    return false;
  }
  if (!CISFastFile::SaveFile_ST(fileName, stream.GetWriteBuffer(), stream.GetWritePos())) {
    IS_ASSERT();
    m_bDirty = true;  // written at the next flush
    return false;
  }
  // The file has just been written by this node, and without the reset the next Flush would report
  // that as an external change.
  m_xListFile.ResetChangedFlag();
  return true;
}

// ---- the restore list ---------------------------------------------------------------------

bool CXShareNode::__CreateLocalPath_RestoreInfo(CLBText &path, const CLBText &syncFolder, bool createFolder,
                                                bool remove) {
  if (syncFolder.isEmpty()) {
    IS_ASSERT();
    return false;
  }
  CLBText folder(syncFolder);
  folder.AppendPath(reinterpret_cast<const UTF8 *>(".Trelvo."), false);
  path = folder;
  path.AppendPath(reinterpret_cast<const UTF8 *>("RestoreList.bin"), false);
  if (createFolder) CISFastFileItem::MKDir_ST(folder, false);
  if (remove) {
    CISFastFileItem::Unlink_ST(path);
    CISFastFileItem::RMDir_ST(folder);  // stays when other files are in it
    return false;
  }
  return CISFastFileItem::FileExist(path);
}

bool CXShareNode::ClearLocalRestoreInfo(CXGPC *record) {
  if (!record) return false;
  CLBText path;
  __CreateLocalPath_RestoreInfo(path, record->GetSyncPath(), false, true);
  return false;
}

bool CXShareNode::LoadLocalRestoreInfo(CXShareNodeArray *owner, CXGPC *record, CXTcpStatus *status) {
  if (owner == nullptr || record == nullptr) {
    IS_ASSERT();
    return false;
  }
  CLBText path;
  if (!__CreateLocalPath_RestoreInfo(path, record->GetSyncPath(), false, false)) return false;
  CXPointer<CXShareNode> node = owner->GetShareNode(record, nullptr, nullptr, true, status, true);
  if (!node || node->m_bServerInstance) {
    IS_ASSERT();
    return false;
  }
  // This must come before Load, which returns at once for a client node that is not a clone and
  // would not read the file.
  node->SetAsClonedRevivIdoder();
  CXAES *key = node->__GetListKey();
  if (key == nullptr) {
    IS_ASSERT();
    return false;
  }
  if (key->GetEncryptedKeyAndHash().IsReserved()) IS_ASSERT();
  node->m_xListFile.SetName(path);
  node->m_xListFile.ResetChangedFlag();
  // Load takes the path from m_xListFile and reads only while this flag is set, so both are
  // prepared before the call.
  node->m_bMustLoadFile = true;
  if (node->Load(true)) return true;
  // A restore list that cannot be read is deleted together with the node made for it, so the next
  // attempt finds no file and ends early.
  ClearLocalRestoreInfo(record);
  owner->FreeNodesForDevice(record->GetPCGuid());
  IS_ASSERT();
  return false;
}

bool CXShareNode::SaveLocalRestoreInfo() {
  if (m_bServerInstance) IS_ASSERT();
  // The path is worked out at the first save and kept for later ones.
  if (m_xListFile.m_sName.isEmpty()) {
    CLBText path;
    if (m_pRecord) __CreateLocalPath_RestoreInfo(path, m_pRecord->GetSyncPath(), true, false);
    m_xListFile.SetName(path);
    m_xListFile.ResetChangedFlag();
  }
  // Flush passes over a node without changes, so the mark forces the write. A client node that is
  // not a clone is passed over all the same.
  m_bDirty = true;
  Flush();
  return false;
}

// ---- cloning a share's list ---------------------------------------------------------------

EParamStat CXShareNode::CloneShareNode(CXX *root, CXGroup *dest, CXGroup *source, const CXKeyHash &hash) {
  if (!root || !root->IsServerStore() || !dest || !source) {
    IS_ASSERT();
    return EParamStat_InvalidArgument;
  }
  CISSyncCommon *common = root->GetSyncCommon();
  CLBText from, to;
  if (!common || !common->CreateNodeLibName_Summ(from, source->GetAccountGuid(), source->GetGroupGuid(), hash,
                                                 root->GetStorage())) {
    CISSyncCommon::LoggerStatic(0, "Cannot create RevivIdoder source name\n");
    return EParamStat_InvalidArgument;
  }
  if (!common->CreateNodeLibName_Summ(to, dest->GetAccountGuid(), dest->GetGroupGuid(), hash, root->GetStorage())) {
    CISSyncCommon::LoggerStatic(0, "Cannot create RevivIdoder dest name\n");
    return EParamStat_InvalidArgument;
  }
  const bool history = root->GetSettings() != nullptr && root->GetSettings()->GetCreateListVersionFiles() != 0;
  const CLBText fromHistory = history ? CXShareNodeVersions::CreateTransactionFileName(from) : CLBText();
  const CLBText toHistory = history ? CXShareNodeVersions::CreateTransactionFileName(to) : CLBText();
  // An existing list or history at the destination is not overwritten, and the check comes before
  // the source is loaded or anything is written.
  if (CISFastFileItem::FileExist(to) || (history && CISFastFileItem::FileExist(toHistory))) {
    CISSyncCommon::LoggerStatic(0, "Destination RevivIdoder already exist\n");
    IS_ASSERT();
    return EParamStat_NameUsed;
  }
  CXPointerX<CXShareNode> center;
  center.SetCreator(true);
  center = NewObject(root->GetShareNodeArray(), nullptr, source->GetAccountGuid(), source->GetGroupGuid(),
                     CISGuidBase(EObjectType_NoValue), nullptr)
               .get();
  center->Load(false);
  CXAES *key = center->__GetListKey();
  if (!key) {
    IS_ASSERT();
    return EParamStat_Denied;
  }
  std::vector<CXPointer<CXShareNodeFile>> files;
  center->CloneFileArray(files);
  CXParams stream(kStreamSize, kStreamSize);
  // The header is written by hand because it must carry the destination's account and share, while
  // the fields after them come from the source. Their order must match what Load and
  // __ReadNodeFields read.
  stream.AddTag(EParamTag_SharenodesInFile);
  stream.AddParam(dest->GetAccountGuid());
  stream.AddParam(dest->GetGroupGuid());
  stream.AddParam(int(files.size()));
  // Both counters go along with the records, so numbering in the clone continues after the numbers
  // already used in them: a last filename id of 57 stays 57 and is not started again.
  stream.AddParam((long long)center->m_i64NextSeqNumber_.load());
  stream.AddParam(int(center->m_lLastFilenameId.load()));
  stream.AddParam(center->m_eMinSyncType);
  for (const CXPointer<CXShareNodeFile> &f : files) f->BlobFromStruct(stream, EParamTag_SharenodesInFile);
  stream.AddTag(EParamTag_End);
  stream.EncryptWithCompress(*key);
  if (!CISFastFile::SaveFile_ST(to, stream.GetWriteBuffer(), stream.GetWritePos())) {
    IS_ASSERT();
    return EParamStat_Denied;
  }
  // The history follows only once the list itself is saved, and a copy that fails does not change
  // the result.
  if (history && CISFastFileItem::FileExist(fromHistory)) CISFastFileItem::CopyFile_ST(toHistory, fromHistory);
  return EParamStat_OK;
}
