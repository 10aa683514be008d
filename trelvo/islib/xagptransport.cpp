// Directory command requests: wrapping and answer reading on the client;
// unwrapping, running and answering on the server.
#include "isblob.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagp.h"
#include "issyncserver.h"
#include "xdlllog.h"
#include "xnotification.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xsync.h"
#include "xx.h"
#include "xxstandins.h"

namespace {
// Time-out values of the two request kinds.
constexpr int kCommandTimeout = 80;
// The older requests use their own, longer wait; both values go to SendCommand unchanged, so they
// must be in the unit it expects.
constexpr int kOlderCommandTimeout = 120;
}  // namespace

// The command object serves both ways: it carries the request in and holds the answer stream on
// return. The request blob is likewise reused for the answer. OK means that the answer and the
// records behind it were read; the outcome of the command itself is the status that
// AGP_TV_Command_Receive adds to that stream.
EParamStat CXAGP::AGP_TV_Command_Send(CXSync &sync, CXParams &command, int timeout) {
  CISBlob request;
  const bool built = request.SetCommandNumber(EBlobTag_ToServer, 0) && request.AddTag(EBlobtagX_TV_Command, command) &&
                     request.AddTagOnly(EBlobTag_EOF);
  // In the send below a time-out of zero or less picks the default: 0 becomes kCommandTimeout,
  // while 200 is passed on as 200.
  CISSyncClient *client = sync.GetSyncClient();
  // Without a client session nothing can be sent: the connection is lost.
  const EParamStat sent = !built   ? EParamStat_Error
                          : client ? client->SendCommand(request, request, timeout > 0 ? timeout : kCommandTimeout)
                                   : EParamStat_ConnectionLost;
  if (sent != EParamStat_OK) {
    sync.SetLastStatus(EBlobTag_Status_Error);
    command.__FreeBuff();
    return sent;
  }
  // Takes the leading status tag off the blob, so that the peek below sees the answer tag behind
  // it.
  sync.SetLastStatus(request.IsEndOfBlob() ? EBlobTag_EOF : request.GetNextTag());
  if (request.IsEndOfBlob() || request.PeekNextTag() != EBlobtagX_TV_Answer) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  request.GetNextTag();
  command.__FreeBuff();
  bool ok = request.GetData(command);
  // The call stands before ok in the test, so the records behind the answer are still taken over
  // when the stream itself could not be read.
  ok = __UpdateStructuresFromBlob(request, nullptr, false, sync.GetTcpStatus()) && ok;
  return ok ? EParamStat_OK : EParamStat_Error;
}

bool CXAGP::AGP_Command_Send_(CXSync &sync, EAGPCommand command, bool usePwd, const CStringW *newPwd,
                              const CLBText &name1, const CLBText &name2, const CLBText &text3, const CLBText &text4,
                              CISGuidBase guid1, CISGuidBase guid2, int n, __int64 x, const CXKeyHash &keyHash,
                              EKeyInfo keyInfo) {
  // A non-empty name1 is the key for both the cached and the new password; guid1 is used only
  // without it.
  const bool byName = name1.lengthUTF8() > 0;
  CISPwd cached;
  if (usePwd && !(byName ? cached.GetCachedPwd(m_pRoot, CStringW(name1)) : cached.GetCachedPwd(m_pRoot, guid1))) {
    sync.SetLastStatus(EBlobTag_Status_OldPasswordFormatError);
    return false;
  }
  CISBlob request;
  bool built =
      request.SetCommandNumber(EBlobTag_ToServer, 0) &&
      request.AddMulti(EBlobtagX_AGPCommand, command, name1, name2, text3, text4, guid1, guid2, n, x, keyHash, keyInfo);
  // Up to two passwords follow the fields, and their order tells them apart: the cached one first,
  // the new one second. With newPwd set the cached one is therefore added even when usePwd is
  // false and it was never filled.
  if (newPwd == nullptr) {
    if (usePwd && cached.IsValidGuid()) built = request.AddTag(EBlobTag_Pwd, cached) && built;
  } else {
    built = request.AddTag(EBlobTag_Pwd, cached) && built;
    CISPwd fresh;
    const bool valid = (byName ? fresh.SetPassword(name1, *newPwd, true) : fresh.SetPassword(guid1, *newPwd, true)) &&
                       fresh.IsValidGuid();
    if (!valid) {
      IS_ASSERT();
      sync.SetLastStatus(EBlobTag_Status_NewPasswordFormatError);
      return false;
    }
    built = request.AddTag(EBlobTag_Pwd, fresh) && built;
  }
  built = request.AddTagOnly(EBlobTag_EOF) && built;
  CISSyncClient *client = sync.GetSyncClient();
  const bool sent = built && client && client->SendCommand(request, request, kOlderCommandTimeout) == EParamStat_OK;
  sync.__SetLastStatus(sent && !request.IsEndOfBlob(), request);
  if (!sent) {
    sync.__Timeout();
    return false;
  }
  if (request.IsEndOfBlob()) return false;
  const EBlobTag first = request.GetNextTag();
  switch (first) {
    // Deleted returns without reading records, while OK and Exists succeed only if the records
    // behind them can be applied.
    case EBlobTag_Status_Deleted: return true;
    case EBlobTag_Status_OK:
    case EBlobTag_Status_Exists: return __UpdateStructuresFromBlob(request, nullptr, false, sync.GetTcpStatus());
    case EBlobTag_Status_Error:
    case EBlobTag_Status_Missing:
    case EBlobTag_Status_NotAuthorized: return false;
    default:
      // Relies on the numeric order of the tags: a status inside this range is an ordinary
      // refusal, while an unexpected tag outside it also asserts.
      if (first >= EBlobTag_Status_ParameterError && first <= EBlobTag_Status_ActiveGPC) return false;
      IS_ASSERT();
      return false;
  }
}

#if !TRELVO_WINDOWS_FLAVOUR  // the Windows build serves no directory commands
// The answer holds Status_OK, the answer stream, a record for each object the command left set,
// then EOF. A command that fails still gets Status_OK here, and true is returned if the answer
// could be written; its own result travels inside the stream.
bool CXAGP::AGP_TV_Command_Receive(CISBlob &request, CISBlob &answer, CISSyncServer *session) {
  CXParams command(1024, 1024);
  if (m_pRoot == nullptr || !request.GetData(command)) {
    answer.AddTagOnly(EBlobTag_Status_ParameterError);
    return false;
  }
  CXParams result(1024, 1024);
  CXPointer<CXAccount> account;
  CXPointer<CXGroup> group;
  CXPointer<CXGPC> member;
  CXPointer<CXPC> pc;
  // Declared after the four pointers and so destroyed before them: its destructor flushes the
  // objects it was given while these pointers still hold theirs.
  CXDllLog log(m_pRoot, EParamTag(0));
  const EParamStat status = AGP_TV_Command_Decode(command, result, account, group, member, pc, session, log);
  log.LogAfter(status);

  bool ok = answer.AddTagOnly(EBlobTag_Status_OK);
  result.AddStatus(status);
  ok = answer.AddTag(EBlobtagX_TV_Answer, result) && ok;
  {
    // This block ends before Refresh, so the table lock is released there and taken again for
    // writing the records.
    CISCrit lock(m_pRoot->GetTableCrit());
    if (account && account->IsDirty()) account->FlushAccountItem();
    if (group && group->IsDirty()) group->FlushItem();
    if (member && member->IsDirty()) member->FlushGPCItem();
    if (pc) pc->FlushItem(true);
  }
  if (account || group || member || pc) {
    // The working set is rebuilt before the table lock is taken.
    Refresh();
    CISCrit lock(m_pRoot->GetTableCrit());
    if (account) {
      account->FlushAccountItem();
      account->__BlobFromStruct_(answer, false);
    }
    if (group) {
      group->FlushItem();
      group->BlobFromStruct(answer);
    }
    if (member) {
      member->FlushGPCItem();
      member->BlobFromStruct(answer);
    }
    if (pc) {
      pc->FlushItem(true);
      pc->BlobFromStruct(answer);
    }
  }
  ok = answer.AddTagOnly(EBlobTag_EOF) && ok;
  return ok;
}

bool CXAGP::AGP_TV_SyncCommand_Receive(CISBlob &request, CISBlob &answer, CISSyncServer *session) {
  CXParams command(1024, 1024);
  bool ok = m_pRoot != nullptr && request.GetData(command);
  if (ok) {
    CXDllLog log(m_pRoot, EParamTag(0));
    // One stream may hold several commands, run in turn until the data ends or one fails. End tags
    // between them are skipped, so a stream of nothing but End tags succeeds without running
    // anything.
    for (;;) {
      while (!command.IsEndOfData() && command.PeekTag() == EParamTag_End) command.GetTag();
      if (command.IsEndOfData()) break;
      const int before = command.GetReadPos();
      if (!m_pRoot->GetShareNodeArray()->UpdateFromBlob(command, &answer, session,
                                                        session != nullptr ? session->GetStatus() : nullptr)) {
        ok = false;
        break;
      }
      // A call that reads nothing would be repeated without end.
      if (command.GetReadPos() == before) {
        IS_ASSERT();
        ok = false;
        break;
      }
    }
  }
  // The EOF tag is written before ok is tested, so a failed run also closes its answer.
  return answer.AddTagOnly(EBlobTag_EOF) && ok;
}

bool CXAGP::AGP_Command_Receive(CISBlob &request, CISBlob &answer) {
  EAGPCommand command = EAGPCommand_None;
  CLBText t1, t2, t3, t4;
  CISGuidBase g1, g2;
  int n = 0;
  __int64 x = 0;
  CXKeyHash keyHash;
  EKeyInfo keyInfo = EKeyInfo(0);
  const bool read = request.GetMulti(EBlobtagX_AGPCommand, command, t1, t2, t3, t4, g1, g2, n, x, keyHash, keyInfo);
  for (int i = 0; read && i < 2 && !request.IsEndOfBlob() && request.PeekNextTag() == EBlobTag_Pwd; i++) {
    request.GetNextTag();
    CISPwd pwd;
    request.GetData(pwd);
    pwd.Clear();
  }
  // The older command set is not served.
  IS_ASSERT();
  if (!read) answer.AddTagOnly(EBlobTag_Status_ParameterError);
  return false;
}
#endif
