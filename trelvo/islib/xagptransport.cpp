// Directory command requests on the server: unwrapping, running, answering.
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
#include "xx.h"
#include "xxstandins.h"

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
  CXDllLog log(m_pRoot, EParamTag(0));
  const EParamStat status = AGP_TV_Command_Decode(command, result, account, group, member, pc, session, log);
  log.LogAfter(status);

  bool ok = answer.AddTagOnly(EBlobTag_Status_OK);
  result.AddStatus(status);
  ok = answer.AddTag(EBlobtagX_TV_Answer, result) && ok;
  {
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
    for (;;) {
      while (!command.IsEndOfData() && command.PeekTag() == EParamTag_End) command.GetTag();
      if (command.IsEndOfData()) break;
      if (!m_pRoot->GetShareNodeArray()->UpdateFromBlob(command, &answer, session, nullptr)) {
        ok = false;
        break;
      }
    }
  }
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
  const bool read =
      request.GetMulti(EBlobtagX_AGPCommand, command, t1, t2, t3, t4, g1, g2, n, x, keyHash, keyInfo);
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
