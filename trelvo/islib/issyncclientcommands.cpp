// The sync client's command exchange with the server and its receive path.
#include <openssl/crypto.h>
#include <cstring>

#include "issyncclient.h"
#include "defines.h"
#include "isblock.h"
#include "isclock.h"
#include "issynccommon.h"
#include "isqueue.h"
#include "issyncfile.h"
#include "issyncfilemaster.h"
#include "issyncserver.h"
#include "issyncwatcher.h"
#include "istime.h"
#include "xdlllog.h"
#include "xpc.h"
#include "xx.h"

namespace {
// WaitForAnswer allows ten waits per unit and passes 100 to each wait, so 120 allows 1200 waits
// that time out and the 80 below allows 800.
constexpr int kCommandBlobTimeout = 120;
constexpr int kNodeCommandTimeout = 80;
// The answer element that carries a share-node command's answer stream.
constexpr int kTagStreamAnswer = 240;
}  // namespace

// ------------------------------------------------------------------ commands

bool CISSyncClient::__ProcessQueue() {
  // This reference keeps the connection object for the whole pass, even if another thread lets the
  // client's own pointer go.
  CXPointer<CTcpConnect> conn = GetTcpItem();
  if (!IsConnected() || !conn) return false;
  // Asked before it is admitted: a caller turned away leaves its ask to the one inside, which runs once
  // more for it (a few times at most, so that callers that keep asking do not hold it).
  m_bProcessQueueAgain = true;
  // The counter works as a gate that does not block: the caller that finds 0 is admitted, another
  // takes its increment back and leaves. Its true means that the ask was left behind, not that
  // something was sent.
  if (m_nInProcessQueue.fetch_add(1) != 0) {
    m_nInProcessQueue.fetch_sub(1);
    return true;
  }
  bool result = false;
  for (int round = 0;; ++round) {
    // Cleared before the work, so that an ask made while __ProcessQueueOnce runs sets it again and
    // is seen after the round.
    m_bProcessQueueAgain = false;
    result = __ProcessQueueOnce(conn.get());
    // The gate is opened before the flag is read. A caller turned away during the round set the
    // flag before it tried the gate, so the check below finds its ask; a caller that comes later
    // can be admitted itself.
    m_nInProcessQueue.fetch_sub(1);
    // Rounds 0, 1 and 2 make three at most.
    if (round == 2 || !m_bProcessQueueAgain || !IsConnected()) break;
    if (m_nInProcessQueue.fetch_add(1) != 0) {
      m_nInProcessQueue.fetch_sub(1);
      break;
    }
  }
  return result;
}

// Sends one queued command or, when none waits, gives the file queues a turn. Nothing starts while
// the connection still has data to send. The result is true when a command was sent; a pass that
// moved file data returns false.
bool CISSyncClient::__ProcessQueueOnce(CTcpConnect *conn) {
  m_i64LastQueueProcessing = ISTime::ISGetSystemTime();
  bool result = false;
  if (conn->IsSendQueueEmpty()) {
    CISBlob blob;
    bool have = false;
    {
      // The lock covers just the removal, so PostCommand can queue further commands while this one
      // is encrypted and sent.
      std::lock_guard<std::mutex> l(m_xBlobQueueLock);
      if (!m_xBlobQueue.empty()) {
        blob = m_xBlobQueue.front();
        m_xBlobQueue.pop_front();
        have = true;
      }
    }
    if (have) {
      result = __SendBlob(blob);
    } else if (!m_bAdminActive && m_bRunStatus) {
      // Uploads go first, and downloads get their turn in the same pass if the uploads left the
      // connection's send queue empty.
      __ProcessUploads(conn);
      if (conn->IsSendQueueEmpty()) __ProcessDownloads(conn);
    }
  }
  return result;
}

// Encrypts the blob in place, so the caller must pass one it no longer needs in plain form;
// __ProcessQueueOnce passes the copy it took from the queue.
bool CISSyncClient::__SendBlob(CISBlob &blob) {
  CXPointer<CTcpConnect> conn = GetTcpItem();
  if (!conn) return false;
  // The item stays alive while it is used, even when the session closes meanwhile.
  CXPointer<CTcpItem> itemRef(conn->GetTcpItem());
  CTcpItem *item = itemRef.get();
  bool ok = true;
  if (item == nullptr) return false;
  // The first blob sent over an item without a transfer key sets the key up; Encrypt below needs
  // it.
  if (!item->IsTransferKeySet()) ok = conn->SetupKey();
  ok = ok && blob.Encrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize());
  if (ok && IsConnected()) ok = CISBlock::SendWithSplit(conn.get(), blob);
  return ok;
}

// Posts the request and blocks until its answer comes or the wait ends. Callers pass the same blob
// as request and answer, which works because the number is read first and PostCommand queues a
// copy.
EParamStat CISSyncClient::SendCommand(CISBlob &request, CISBlob &answer, int timeout) {
  const int number = request.GetCommandNumber();
  if (!PostCommand(request)) return EParamStat_ConnectionLost;
  return WaitForAnswer(number, answer, timeout);
}

// Queues a copy and returns without waiting, so true means queued, not sent. The caller must then
// collect the answer with WaitForAnswer or TakeAnswer: the waiting count raised here goes down
// again there.
bool CISSyncClient::PostCommand(const CISBlob &request) {
  if (!IsConnected()) return false;
  // Numbers below 1 have other uses: TV_PostCommand returns 0 and -1 for failures, and
  // __Client_Received takes a request number of 0 as no answer at all.
  if (request.GetCommandNumber() < 1) IS_ASSERT();
  CISBlob copy(request);
  // Answers nobody waits for any more.
  for (int i = 0; i < mc_nAnswerSlots && m_nWaitingCommands == 0; ++i) {
    // The exchange hands the slot's blob to exactly one thread, which then owns it and must delete
    // it or store it again.
    CISBlob *stale = m_aAnswers[i].exchange(nullptr);
    if (stale == nullptr) continue;
    GetCommon()->Logger(0, "Rec CDeleted #%3d - size=%3d\n", stale->GetCommandNumber(), stale->GetWriteLength());
    if (!__WasAbandoned(stale->GetCommandNumber())) IS_ASSERT();
    delete stale;
  }
  // Counted before the command can go out, so that a quick answer finds its waiter counted and
  // another PostCommand does not clear it away as stale.
  ++m_nWaitingCommands;
  {
    std::lock_guard<std::mutex> l(m_xBlobQueueLock);
    m_xBlobQueue.push_back(copy);
  }
  // The sync thread sends it; this command's own wait is not cut short.
  if (m_pWakeEvent != nullptr) m_pWakeEvent->SetEvent();
  return true;
}

// Looks through the slots once without blocking. On true the answer has been copied out and the
// waiting count lowered; on false nothing has changed for the caller, who may ask again.
bool CISSyncClient::TakeAnswer(int number, CISBlob &answer) {
  for (int i = 0; i < mc_nAnswerSlots; ++i) {
    CISBlob *a = m_aAnswers[i].exchange(nullptr);
    if (a == nullptr) continue;
    if (a->GetCommandNumber() == number) {
      answer = *a;
      delete a;
      --m_nWaitingCommands;
      return true;
    }
    // Another command's answer goes back in at slot 0 and pushes the earlier ones along as far as
    // the slot just emptied. Seeking 12 with 7, 9 and 12 in slots 0 to 2: 7 returns to slot 0,
    // then 9 takes slot 0 and moves 7 to slot 1, and 12 is still met in slot 2.
    __StoreAnswer(a);
  }
  return false;
}

// Waits for one answer and keeps the send queue moving meanwhile. Whichever way it ends, the
// waiting count is lowered once, here or in TakeAnswer.
EParamStat CISSyncClient::WaitForAnswer(int number, CISBlob &answer, int timeout) {
  // The limit counts waits that timed out, so a wake-up for another command's answer uses up
  // nothing. A timeout of 80 gives 800 waits; 1 or less gives 10.
  const int allowed = timeout > 1 ? 10 * timeout : 10;
  for (int timeouts = 0; timeouts < allowed;) {
    // The waiting thread sends too, so its command gets out as soon as the connection is free,
    // without relying on another thread's pass.
    __ProcessQueue();
    if (!m_xAnswerEvent.WaitForEvent(100)) ++timeouts;
    // A stop takes no more answers: the wait ends as for a lost connection.
    if (!IsConnected() || m_bStopRequest) {
      --m_nWaitingCommands;
      __Abandon(number);
      GetCommon()->Logger(3, "Timeout on command or connection lost (Command number %d)\n", number);
      return EParamStat_ConnectionLost;
    }
    // Looked for after a timed-out wait as well, so the answer is found even when another waiter
    // used up the signal.
    if (TakeAnswer(number, answer)) return EParamStat_OK;
  }
  --m_nWaitingCommands;
  // The number is noted so that an answer arriving late is recognised as abandoned when
  // PostCommand clears the slots.
  __Abandon(number);
  GetCommon()->Logger(3, "Timeout on command or connection lost (Command number %d)\n", number);
  return IsConnected() ? EParamStat_Timeout : EParamStat_ConnectionLost;
}

void CISSyncClient::__Abandon(int number) {
  std::lock_guard<std::mutex> l(m_xAbandonedLock);
  m_xAbandoned.push_back(number);
  // Holds as many numbers as there are answer slots; beyond that the oldest one is forgotten.
  if (m_xAbandoned.size() > size_t(mc_nAnswerSlots)) m_xAbandoned.pop_front();
}

bool CISSyncClient::__WasAbandoned(int number) {
  std::lock_guard<std::mutex> l(m_xAbandonedLock);
  for (int n : m_xAbandoned)
    if (n == number) return true;
  return false;
}

// Takes ownership of the answer. The new one goes into slot 0, the blob found there into slot 1,
// and so on until an empty slot ends the chain. With no slot empty, the blob pushed out of the
// last one is deleted.
void CISSyncClient::__StoreAnswer(CISBlob *answer) {
  for (int i = 0; i < mc_nAnswerSlots && answer != nullptr; ++i) answer = m_aAnswers[i].exchange(answer);
  if (answer != nullptr) {
    GetCommon()->Logger(3, "Rec Answ table fulle - Removed #%3d - size=%3d\n", answer->GetCommandNumber(),
                        answer->GetWriteLength());
    delete answer;
  }
}

// Wraps a list of commands into one numbered request, waits for the answer and passes the contents
// to __Client_Received, as if the server had sent them unasked.
bool CISSyncClient::__SendCommandBlob(CISBlob &inner) {
  CISBlob request;
  const bool built = request.SetCommandNumber(EBlobTag_ToServer, 0) && request.AddTagBlob(EBlobTagX_Commands, inner) &&
                     request.AddTagOnly(EBlobTag_EOF);
  if (!built || SendCommand(request, request, kCommandBlobTimeout) != EParamStat_OK) {
    GetCommon()->Logger(6, "Communication wait timeout\n");
    return false;
  }
  // The answer has to open with the OK status; the data behind it is the list of answers.
  if (request.IsEndOfBlob() || request.GetNextTag() != EBlobTag_Status_OK) return false;
  CISBlob answers;
  if (!request.GetData(answers)) return false;
  answers.Restart();
  bool ok = true;
  while (!answers.IsEndOfBlob()) {
    const EBlobTag tag = answers.PeekNextTag();
    if (tag == EBlobTag_EOF) break;
    // Several answers come each in a blob of its own. __Client_Received reads a blob to its end,
    // so unpacking them one by one keeps one handler from running into the next answer.
    if (tag == EBlobTagX_AnswerBlob) {
      answers.GetNextTag();
      CISBlob one;
      if (!answers.GetData(one)) break;
      one.Restart();
      // The handler is called before ok is looked at, so a failed answer does not keep the later
      // ones from being handled.
      ok = __Client_Received(one) && ok;
      continue;
    }
    // An answer without a wrapper is read as one message up to its end, so nothing is left to loop
    // over.
    ok = __Client_Received(answers) && ok;
    break;
  }
  return true;
}

// The stream goes both ways: it carries the command out, and an answer stream from the server
// replaces its contents.
EParamStat CISSyncClient::TV_SendCommand(CXParams &stream) {
  CISBlob request;
  if (!__NodeCommandRequest(stream, request)) return EParamStat_Error;
  return __NodeCommandAnswer(SendCommand(request, request, kNodeCommandTimeout), request, stream);
}

// Closes the caller's stream with the end tag before packing it, so callers pass it without one
// and do not append to it afterwards.
bool CISSyncClient::__NodeCommandRequest(CXParams &stream, CISBlob &request) {
  stream.AddTag(EParamTag_End);
  if (!request.SetCommandNumber(EBlobTag_ToServer, 0) || !request.AddTag(EBlobtagX_TV_SyncCommand, stream) ||
      !request.AddTagOnly(EBlobTag_EOF)) {
    IS_ASSERT();
    return false;
  }
  return true;
}

// Returns the command number to collect the answer with, 0 when the connection is lost, or -1 when
// the request could not be built.
int CISSyncClient::TV_PostCommand(CXParams &stream) {
  CISBlob request;
  if (!__NodeCommandRequest(stream, request)) return -1;
  return PostCommand(request) ? request.GetCommandNumber() : 0;
}

EParamStat CISSyncClient::TV_WaitForAnswer(int number, CXParams &stream) {
  CISBlob answer;
  return __NodeCommandAnswer(WaitForAnswer(number, answer, kNodeCommandTimeout), answer, stream);
}

// False means that no answer is there yet, and status stays untouched. True means the answer is
// used up and status tells how it was, so the number must not be asked for again.
bool CISSyncClient::TV_TakeAnswer(int number, CXParams &stream, EParamStat &status) {
  CISBlob answer;
  if (!TakeAnswer(number, answer)) return false;
  status = __NodeCommandAnswer(EParamStat_OK, answer, stream);
  return true;
}

// Reduces the outcome to three values: OK, ConnectionLost and Error. A timeout comes back as
// Error, so callers cannot tell it from a malformed answer.
EParamStat CISSyncClient::__NodeCommandAnswer(EParamStat status, CISBlob &request, CXParams &stream) {
  if (status == EParamStat_ConnectionLost) {
    GetCommon()->Logger(0, "Connection lost when sending command\n");
    return status;
  }
  if (status != EParamStat_OK) {
    GetCommon()->Logger(0, "Error returned from sending command, EParamStat = %d\n", int(status));
    IS_ASSERT();
    return EParamStat_Error;
  }
  if (!request.IsEndOfBlob()) {
    switch (int(request.PeekNextTag())) {
      case EBlobTag_TV_StructuresData:
        request.GetNextTag();
        if (m_pAGP && m_pPC) m_pAGP->StructFromBlob(request, m_pPC->GetGuid(), m_pStatus.get());
        break;
      case kTagStreamAnswer: {
        request.GetNextTag();
        // The stream still holds the command that was sent; it is emptied before the answer is
        // read into it.
        stream.__FreeBuff();
        request.GetData(stream);
        break;
      }
      case EBlobTag_EOF: break;
      default: IS_ASSERT(); break;
    }
  }
  // The answer has to be used up, or stand at its end tag; data left over makes it an error.
  if (request.IsEndOfBlob() || request.PeekNextTag() == EBlobTag_EOF) return EParamStat_OK;
  IS_ASSERT();
  return EParamStat_Error;
}

void CISSyncClient::__WaitForPass() {
  auto passRunning = [this] {
    if (m_bOpening) return true;
    CISCrit lock(m_xMainCrit);
    return bool(m_pPassConnection);
  };
  // Up to 100 sleeps of 100 ms, about ten seconds. The main lock is held just for the look inside
  // passRunning and not while sleeping, so the pass can take it to finish.
  for (int i = 0; i < 100 && passRunning(); ++i) Sleep(100);
}

// With false it merely lifts the stop request. With true it returns whether pass and callback have
// ended; on false one of them was still running after the last wait of about ten seconds, and may
// still use the client.
bool CISSyncClient::StopPollAndCallbackThreads(bool stop) {
  if (!stop) {
    m_bStopRequest = false;
    return true;
  }
  // No pass starts any more; the running one lets the connection go before
  // the connection object is released under it.
  m_bStopRequest = true;
  // The next pass sees the request at once instead of after the poll period, and a command waiting for its
  // answer at once instead of after its next wait.
  __Wake();
  m_xAnswerEvent.SetEvent();
  __WaitForPass();
  __CloseConnection();
  for (int i = 0; i < 1000; ++i) {
    if (!m_bInPass && !m_bInCallback) return true;
    Sleep(10);
  }
  return false;
}

// ------------------------------------------------------------------ receive path

void CISSyncClient::__CallbackBlob(CXTcpItem *xitem, CXRef *owner, CXPointer<CXRef> &, bool closed, long counter) {
  // A teardown that was deferred reports its close without the owner: the
  // client notices the lost connection in its next pass through the status.
  if (owner == nullptr) {
    if (!closed) IS_ASSERT();
    return;
  }
  // The owner given with the item has to be a CISSyncClient, as the cast does not check it. The
  // reference keeps the client alive until the callback is over.
  CXPointer<CISSyncClient> client(static_cast<CISSyncClient *>(owner));
  CXPointer<CTcpConnect> conn = client->GetTcpItem();
  CTcpItem *item = static_cast<CTcpItem *>(xitem);
  if (!conn || item == nullptr) return;
  bool ok = true;
  {
    // One callback reads at a time: the last sequence number, the part buffer and the split blob
    // carry over from block to block and would mix if two threads decoded at once.
    CISCrit lock(client->m_xReceiveCrit);
    client->m_bInCallback = true;
    // Blocks that arrive once the connection has let its item go are not read: the item's queue goes
    // with it.
    while (!client->m_bStopRequest && conn->GetTcpItem() == item) {
      CXPointer<CXBuffer> b = item->PickReceivedData();
      if (!b) break;
      // Decoding comes before the test of ok, so the blocks behind a bad one are still handled.
      ok = client->__DecodeReceivedBlock(item, b->GetBufPointer(), b->GetCurrSize(), counter) && ok;
    }
    client->m_bInCallback = false;
  }
  if (!ok && item->IsConnected()) IS_ASSERT();
}

// Takes one received block: checks its sequence number, reads the 8-byte header, joins parts where
// needed and passes the contents to __HandleBlock.
bool CISSyncClient::__DecodeReceivedBlock(CTcpItem *item, const unsigned char *raw, int size, long counter) {
  const uint32_t seq = uint32_t(counter);
  if (seq < m_dwLastBlockSequence) {
    GetCommon()->Logger(0, "Sequencing??? - Seqnum1 = %X, Seqnum2 = %X\n", m_dwLastBlockSequence, seq);
    // A smaller number is expected when the 32-bit counter wraps: 0x00000003 after 0xFFFFFFF0
    // passes, 0x00000003 after 0x00000010 asserts. The block is decoded either way.
    if (!(seq <= 0xFFFF && (m_dwLastBlockSequence >> 16) == 0xFFFF)) IS_ASSERT();
  }
  m_dwLastBlockSequence = seq;
  if (raw == nullptr || size < 8) {
    IS_ASSERT();
    return false;
  }
  CISBlockHdr hdr;
  std::memcpy(hdr.m_aRaw, raw, 8);
  // Both getters report a type or a size out of range.
  const int type = int(hdr.GetType_());
  const int length = hdr.GetSize();
  const uint16_t part = hdr.GetPart();
  const unsigned char *data = raw + 8;
  // Takes the smaller of the stated length and what came behind the header: a stated 500 in a
  // block of 208 bytes gives 200.
  int dataSize = std::min(length, size - 8);
  // Part 0 marks a block complete in itself. For a series, the type in the header of the closing
  // part decides how the joined data is handled.
  if (part != 0) {
    bool complete = false;
    if (!__GatherPart(part, data, dataSize, complete)) return false;
    if (!complete) return true;
    data = m_vBlockBuffer.data();
    dataSize = int(m_vBlockBuffer.size());
  }
  return __HandleBlock(item, type, data, dataSize);
}

// The low 15 bits number the part and the top bit marks the last one: 0x0001, 0x0002, 0x8003 is a
// series of three, 0x8001 one of a single part. The buffer stays filled after the last part
// because the caller reads from it; the next part 1 clears it.
bool CISSyncClient::__GatherPart(uint16_t part, const unsigned char *data, int dataSize, bool &complete) {
  if ((part & 0x7FFF) == 1) m_vBlockBuffer.clear();
    // The series is bounded as the server bounds the ones it receives.
#if TRELVO_WINDOWS_FLAVOUR
  const int maxSeries = 64 << 20;  // the server's default: this build has no server side
#else
  const int maxSeries = CISSyncServer::GetMaxPartSeries();
#endif
  if (m_vBlockBuffer.size() + size_t(dataSize) > size_t(maxSeries)) {
    GetCommon()->Logger(0, "Received block series larger than %d bytes, dropped\n", maxSeries);
    m_vBlockBuffer.clear();
    return false;
  }
  m_vBlockBuffer.insert(m_vBlockBuffer.end(), data, data + dataSize);
  complete = (part & 0x8000) != 0;
  return true;
}

// A handshake answer, plain or encrypted with the transfer key; it is decrypted in a copy of its own.
bool CISSyncClient::__HandleRawParams(CTcpItem *item, const void *data, int size, bool encrypted) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  std::vector<unsigned char> copy(bytes, bytes + size);
  return CTcpHandshake::ClientHandleRawParams(*this, item, copy.data(), size, encrypted);
}

bool CISSyncClient::__HandleBlock(CTcpItem *item, int type, const unsigned char *data, int dataSize) {
  switch (type) {
    case EISBlock_PCGuid: {
      IS_ASSERT();
      CISGuidBase g;
      if (dataSize >= 16) std::memcpy(g.GetBytes(), data, 16);
      if (!m_pPC || !(g == m_pPC->GetGuid())) IS_ASSERT();
      return true;
    }
    case 11: IS_ASSERT(); return true;
    case EISBlock_RawParam:
    case EISBlock_RawParamEncrypted: return __HandleRawParams(item, data, dataSize, type == EISBlock_RawParamEncrypted);
    // The pieces are joined first and decrypted once, because the encryption covers the whole
    // blob. This splitting is separate from the part series that __GatherPart joins.
    case EISBlock_BlobSplitted: {
      CISBlob piece;
      piece.SetBuffer(data, dataSize);
      bool complete = false;
      if (!m_xSplitBlob.AddSplittedBlob(piece, &complete)) {
        GetCommon()->Logger(1, "   splitted ERROR\n");
        m_xSplitBlob.Clear();
        return false;
      }
      if (!complete) return true;
      // Copied out and cleared before decryption, so the next split blob starts empty even when
      // this one fails.
      CISBlob whole(m_xSplitBlob);
      m_xSplitBlob.Clear();
      if (!whole.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
      whole.Restart();
      return __Client_Received(whole);
    }
    case EISBlock_Blob: {
      CISBlob blob;
      blob.SetBuffer(data, dataSize);
      if (!blob.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
      blob.Restart();
      return __Client_Received(blob);
    }
    case EISBlock_DWORDBits: {
      // Fewer than 4 bytes leave the value 0, so no flag is set. Bytes 06 00 00 00 read as 6,
      // which has the bit with value 2 set.
      uint32_t v = 0;
      if (dataSize >= 4) v = IS_LoadLE32(data);
      if (v & 2) ms_bMustSyncFiles = true;
      return true;
    }
    case EISBlock_DWORDBits2: return true;
    case EISBlock_PushParam: return HandlePushedServerCXParamsBlock(item, data, dataSize);
    case EISBlock_KeyTransport: IS_ASSERT(); return true;
    default: IS_ASSERT(); return false;
  }
}

bool CISSyncClient::HandlePushedServerCXParamsBlock(CTcpItem *item, const void *data, int size) {
  CXParams stream(1024, 1024);
  stream.SetBuffGet(data, size);
  if (!stream.DecryptBlock(item->GetTransferKeyBuff(), item->GetTransferKeySize())) {
    IS_ASSERT();
    return false;
  }
  if (!stream.IsEndOfData() && stream.PeekTag() == 99) {
    stream.GetTag();
    // The queued state is compared before and after the update, so an upload or download step is
    // repeated just when the update changed its state.
    const bool up = m_pNodes->IsUploadQueued(), down = m_pNodes->IsDownloadQueued();
    m_pNodes->UpdateFromBlob(stream, m_pStatus.get());
    if (up != m_pNodes->IsUploadQueued()) m_xWalker.SetRepeat(ESyncStep_UploadBackups);
    if (down != m_pNodes->IsDownloadQueued()) m_xWalker.SetRepeat(ESyncStep_DownloadBackups);
    m_xWalker.SetRepeat(ESyncStep_SyncPCNodeLibs);
    // With transfers or commands still pending, the full sync is merely noted in the flag;
    // otherwise the merge and the hash step are scheduled at once. While the flag is set, further
    // updates skip this.
    if (!m_bSyncRequestedWhileBusy) {
      bool busy = m_pNodes->IsUploadQueued() || m_pNodes->IsDownloadQueued();
      {
        std::lock_guard<std::mutex> l(m_xBlobQueueLock);
        busy = busy || !m_xBlobQueue.empty();
      }
      if (busy) {
        m_bSyncRequestedWhileBusy = true;
      } else {
        m_bMergeDue = true;
        m_xWalker.SetRepeat(ESyncStep_SyncPCNodeLibs);
        m_xWalker.SetRepeat(ESyncStep_HashFiles);
      }
    }
    m_xNodeUpdateEvent.SetEvent();
    __Wake();
    return true;
  }
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CXDllLog::CallBackFromSystem(root, stream, m_pStatus.get());
  return true;
}

bool CISSyncClient::__ApplyDeviceRecord(CISBlob &blob) {
  CXPointer<CXPC> pc;
  {
    // Takes a reference under the lock and works on that, so the record stays valid if the session
    // lets the device go meanwhile.
    CISCrit guard(m_xPCCrit);
    pc = m_pPC;
  }
  if (!pc) {
    // The session ended under its answer (a stop or a lost connection let the device go): the answer is
    // dropped whole.
    CISSyncCommon::Tracer("Device record of an ended session dropped\n");
    // The rest is read past up to its end tag, so that __Client_Received does not take the
    // record's contents for further messages.
    while (!blob.IsEndOfBlob() && blob.GetNextTag() != EBlobTag_EOF) {
    }
    return true;
  }
  pc->UpdateStructFromBlob__(blob, EDirtyFlag(2));
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  if (root != nullptr) {
    // Whether anything was written: a client store keeps no device file.
    CISCrit lock(root->GetTableCrit());
    pc->FlushItem(false);
  }
  __Rearm(ESyncStep_UploadPCLib);
  __Finish(ESyncStep_Hello);
  return true;
}

bool CISSyncClient::__TimeAnswer(CISBlob &blob) {
  long long server = 0;
  long long sequence = 0;
  const bool time = blob.GetData(server);
  const bool seq =
      time && !blob.IsEndOfBlob() && blob.GetNextConditionalTag(EBlobTag_DataBaseNO) && blob.GetData(sequence);
  if (!time || !seq) {
    IS_ASSERT();
    return false;
  }
  // The server's time is paired with the moment the request was sent, which is kept for the latest
  // request alone. If request 8 is out and the answer to 7 arrives, the pair would not match, so
  // it is dropped without failing the blob.
  if (sequence == m_nTimeRequestNumber) {
    ISTime::ISSetSystemTime(server, m_i64TimeRequestTime);
  } else {
    CISSyncCommon::Tracer("ZZ3: Bad time sync sequence\n");
  }
  return true;
}

// One round of the working-set exchange. If it is not done, the reply goes out through
// __SendCommandBlob, whose answer comes back through __Client_Received and can lead here again, so
// the rounds run nested on this thread.
bool CISSyncClient::__WorkingSetExchange(CISBlob &blob, EBlobTag tag) {
  if (!m_pAGP) {
    IS_ASSERT();
    return false;
  }
  // __Client_Received has already read the tag; it is put back because CreateSyncRequest reads the
  // message itself.
  blob.SetPendingTag(tag);
  CISBlob reply;
  reply.AddTagOnly(EBlobTag_ToServer);
  bool done = false;
  bool ok = m_pAGP->CreateSyncRequest(reply, &blob, done, false, false, false, m_pStatus.get());
  if (!ok) IS_ASSERT();
  if (done) {
    __Finish(ESyncStep_UploadPCGroups);
    return ok;
  }
  if (!reply.AddTagOnly(EBlobTag_EOF)) {
    IS_ASSERT();
    return false;
  }
  if (!__SendCommandBlob(reply)) {
    IS_ASSERT();
    ok = false;
  }
  return ok;
}

// Reads a message tag by tag and leaves each payload to its handler. It serves blocks from the
// connection as well as answers unpacked by __SendCommandBlob.
bool CISSyncClient::__Client_Received(CISBlob &blob) {
  while (!blob.IsEndOfBlob()) {
    const EBlobTag tag = blob.GetNextTag();
    switch (int(tag)) {
      case EBlobTag__RequestID: {
        int n = 0;
        // Without a usable number this is no answer to a waiting command, and reading goes on with
        // the next tag.
        if (!blob.GetData(n) || n == 0) break;
        CISBlob *copy = new CISBlob(blob);
        copy->SetCommandNumberOnly(n);
        if (m_nWaitingCommands == 0)
          GetCommon()->Logger(3, "Rec Answer, no thread waiting - command #%3d - size=%3d\n", n,
                              copy->GetWriteLength());
        // The slot table owns the copy from here on. It is stored before the event is set, so the
        // woken thread can find it.
        __StoreAnswer(copy);
        m_xAnswerEvent.SetEvent();
        return true;
      }
      case EBlobTagF_Header: {
        bool ended = false;
        const bool result = __FileTransferMessage(blob, tag, ended);
        if (ended) return result;
        break;
      }
      case EBlobTag_EOF: return true;
      case EBlobTag_ToClient: {
        long long v = 0;
        // The value is not used, but it has to be read to reach the next tag.
        blob.GetData(v);
        break;
      }
      case EBlobTagS_1_LatestVersionTable: break;
      default:
        if (!__ServerStepAnswer(blob, tag)) return false;
        break;
    }
  }
  return true;
}

// With ended false the message was handled and the caller reads on; with ended true the caller
// returns the result at once. A message nobody handled still counts as good if nothing or a file
// error tag follows.
bool CISSyncClient::__FileTransferMessage(CISBlob &blob, EBlobTag tag, bool &ended) {
  // File-transfer messages reach the transfer registry's client path.
  CXX *root = GetRoot();
  bool handled = false;
  blob.SetPendingTag(tag);
  if (root != nullptr && root->GetFileMaster()->HandleReceivedBlob(blob, this, handled)) return true;
  ended = true;
  if (handled) return true;
  const EBlobTag next = blob.IsEndOfBlob() ? EBlobTag_EOF : blob.PeekNextTag();
  return next == EBlobTag_EOF || next == EBlobTagF_FileIOError || next == EBlobTagF_FileIOErrorAndReleased;
}

// Turns the server's answers into progress of the sync steps: __Finish closes a step, __Rearm
// makes it run again. False stops __Client_Received from reading the rest of the blob.
bool CISSyncClient::__ServerStepAnswer(CISBlob &blob, EBlobTag tag) {
  switch (int(tag)) {
    case EBlobTagS_1_PCSetupUpload:
      m_nIdleStatus = 2;
      __Rearm(ESyncStep_UploadPCLib);
      __Finish(ESyncStep_Hello);
      break;
    case EBlobTagS_1_PCSetupMissing:
      m_nIdleStatus = 7;
      __Rearm(ESyncStep_UploadPCLib);
      __Finish(ESyncStep_Hello);
      break;
    case EBlobTagS_1_PCSetupOK:
      __Finish(ESyncStep_UploadPCLib);
      __Finish(ESyncStep_Hello);
      break;
    case EBlobTagS_2_PCSetupUploaded:
      // After an upload the hello step runs again, so the server is asked anew with the uploaded
      // record in place.
      __Rearm(ESyncStep_Hello);
      __Finish(ESyncStep_UploadPCLib);
      break;
    case EBlobTagS_2_PCSetupDownload:
      m_nIdleStatus = 2;
      if (!__ApplyDeviceRecord(blob)) return false;
      break;
    case EBlobTagS_1_PCSetupDownload:
      if (!__ApplyDeviceRecord(blob)) return false;
      break;
    case EBlobTagS_Error:
      m_nIdleStatus = 7;
      __Rearm(ESyncStep_Hello);
      break;
    case EBlobTagS_RestartFromHello: __Rearm(ESyncStep_Hello); break;
    case EBlobTagS_ServerTime:
      if (!__TimeAnswer(blob)) return false;
      break;
    case EBlobTagS_2_PCSetupInSync: __Finish(ESyncStep_UploadPCLib); break;
    default:
      // Both range tests rely on the order of the enumerators: a tag added between the two bounds
      // is treated like its neighbours.
      if (tag >= EBlobTag_22_ShortSumm && tag <= EBlobTag_22_DataProbablyInSync) {
        if (!__WorkingSetExchange(blob, tag)) return false;
        break;
      }
      if (tag >= EBlobTag_SMS_CISMessage && tag <= EBlobTag_SMS_UseGroupSequence) {
        IS_ASSERT();
        return false;
      }
      GetCommon()->Logger(1, "Bad Client Tag = %02X = %d\n", int(tag), int(tag));
      IS_ASSERT();
      return false;
  }
  return true;
}
