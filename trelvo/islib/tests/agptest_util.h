// Directory stores of the working-set and command tests (a client or a server
// store in a temporary folder, with seeding helpers) and a runner of directory
// commands.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakeclock.h"
#include "isblob.h"
#include "issyncserver.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "xnotification.h"
#include "tempdir.h"
#include "xaccount.h"
#include "xagp.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xinvite.h"
#include "xparams.h"
#include "xpc.h"
#include "xx.h"
#include "xxstandins.h"

namespace agptest {

inline CISGuidBase G(uint8_t first, uint8_t last) {
  CISGuidBase g;
  g.GetBytes()[0] = first;
  g.GetBytes()[7] = 0x5A;
  g.GetBytes()[15] = last;
  return g;
}
inline CLBText T(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
inline std::string GuidText(const CISGuidBase &g) {
  char t[40];
  g.GuidToString(t, 40, 0);
  return t;
}
inline CISPwd Pwd(const std::string &text) { return CISPwd(T(text)); }

// Every file under a folder with its content.
inline void Snapshot(const std::string &dir, std::map<std::string, std::string> &out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Snapshot(path, out);
    else
      out[path] = CTempDir::Read(path);
  }
  closedir(d);
}

// The files that differ between two snapshots (added, removed or changed).
inline std::vector<std::string> Changed(const std::map<std::string, std::string> &a,
                                        const std::map<std::string, std::string> &b) {
  std::vector<std::string> out;
  for (const auto &f : a) {
    auto it = b.find(f.first);
    if (it == b.end() || it->second != f.second) {
      std::string where = f.first;
      if (it != b.end())
        for (size_t i = 0; i < f.second.size() && i < it->second.size(); i++)
          if (f.second[i] != it->second[i]) {
            where += " @" + std::to_string(i);
            break;
          }
      out.push_back(where);
    }
  }
  for (const auto &f : b)
    if (!a.count(f.first)) out.push_back(f.first);
  return out;
}

inline CXAESKey ShareKey() {
  CXAESKey k;
  std::vector<uint8_t> b(32, 0x17);
  k.SetKey_RawDirect(b.data(), 32);
  return k;
}

// An invitation made on a client context: send(request) carries the create
// request to the server and gives the command status.
template <class Send>
int InviteVia(CXX *client, const CISGuidBase &account, const CISGuidBase &group, const char *receiver,
              CISGuidBase &invitation, CXAESKey &key, Send send) {
  CXInvite worker(client->GetInviteMaster());
  EXPECT_TRUE(worker.CreateInvite1(account, CLBText(receiver), group, ShareKey(), 0, 0));
  CXParams request;
  EXPECT_TRUE(worker.GetInviteBlobToSend(request));
  const int status = send(request);
  CXParams none;
  worker.UseInviteBlobAnswerFromServer(none);
  worker.CreateInvite2(invitation, key);
  return status;
}

template <class Send>
int AcceptVia(CXX *client, const CISGuidBase &invitation, const CXAESKey &key, const CISGuidBase &accepting,
              Send send) {
  CXInvite worker(client->GetInviteMaster());
  EXPECT_TRUE(worker.AcceptInvite1(invitation, key, accepting));
  CXParams request;
  EXPECT_TRUE(worker.GetAcceptBlobToSend(request));
  return send(request);
}

using Build = std::function<void(CXParams &)>;
inline void Cmd(CXParams &p, int tag) { p.AddTag(EParamTag(tag)); }
inline void End(CXParams &p) { p.AddTag(EParamTag_End); }

// The answer to one directory command.
struct Result {
  bool received = false;
  int status = -1;
  std::vector<uint8_t> stream;  // the answer stream: results, then the status
  std::vector<int> records;     // record start tags after the answer stream
  bool endsWithEof = false;
};

// Runs the command that build writes as a tag-52 request through the set's command receiver.
inline Result RunCommand(CXAGP *set, const Build &build, CISSyncServer *session) {
  CXParams cmd(1024, 1024);
  build(cmd);
  CISBlob request;
  request.AddTag(EBlobtagX_TV_Command, cmd);
  request.Restart();
  EXPECT_EQ(request.GetNextTag(), EBlobtagX_TV_Command);
  CISBlob answer;
  Result r;
  r.received = set->AGP_TV_Command_Receive(request, answer, session);
  answer.Restart();
  EXPECT_EQ(answer.GetNextTag(), EBlobTag_Status_OK);
  EXPECT_EQ(answer.GetNextTag(), EBlobtagX_TV_Answer);
  CXParams stream;
  EXPECT_TRUE(answer.GetData(stream));
  r.stream.assign(stream.GetReadBuffer(), stream.GetReadBuffer() + stream.GetReadLength());
  if (r.stream.size() >= 2 && r.stream[r.stream.size() - 2] == 0x2C) r.status = r.stream.back();
  while (!answer.IsEndOfBlob()) {
    const int tag = answer.GetNextTag();
    if (tag >= 227 && tag <= 230) r.records.push_back(tag);
    r.endsWithEof = tag == EBlobTag_EOF;
  }
  return r;
}

// One connection of a device with its transfer key (32 times the byte), opened
// through the in-process session driver; without a device GUID it is unbound
// after the handshake.
class CConnection {
 public:
  CConnection(CXX *root, const CISGuidBase &pc, uint8_t keyByte) : m_xDriver(root) {
    m_xDriver.Handshake(std::vector<uint8_t>(32, keyByte), pc.IsValidGuid() ? pc : G(0xEE, 0xEE), "user");
    if (!pc.IsValidGuid()) Session()->ClearPCGuidAndConnection();
  }
  CISSyncServer *Session() { return static_cast<CISSyncServer *>(m_xDriver.Session()); }
  sessiondriver::CSessionDriver &Driver() { return m_xDriver; }
  void Close() { m_xDriver.Close(); }

 private:
  sessiondriver::CSessionDriver m_xDriver;
};

class Store : public ::testing::Test {
 protected:
  // realTime: the library's own clock (connections over sockets need time to pass).
  explicit Store(EStorage kind = EStorage_Server, bool realTime = false)
      : m_pClock(realTime ? nullptr : NewClock()), m_xStore(kind), m_nPort(m_xStore.Port()) {}
  ~Store() override {
    Root()->AddRef_Creator();
    Root()->Release_Creator();
  }
  CXX *Root() { return m_xStore.Root(); }
  CISSyncCommon *Common() { return m_xStore.Common(); }
  CXAGP *Set() { return Root()->GetWorkingSet(); }
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    Snapshot(m_xStore.Folder(), out);
    return out;
  }
  int InviteFiles() {
    int n = 0;
    for (const auto &f : Files()) n += f.first.find("__Invite.bin") != std::string::npos;
    return n;
  }

  CXPointer<CXAccount> Account(uint8_t n, const std::string &name = "", EStatus s = EStatus_Active,
                               const std::string &pwd = "pw") {
    CXPointer<CXAccount> a = Root()->GetAccountPointer(G(n, 0xAA), EAuto_Create, false);
    a->SetAccountName(T(name.empty() ? "user" + std::to_string(n) : name), EDirty_Set);
    a->SetState(s);
    a->SetPwd_(Pwd(pwd));
    __Store(a.get());
    return a;
  }
  CXPointer<CXGroup> Share(CXPointer<CXAccount> a, uint8_t n, const std::string &name = "",
                           ESyncType type = ESyncType_Full, EStatus s = EStatus_Active) {
    CXPointer<CXGroup> g = Root()->GetGroupPointer(a, G(n, 0xBB), EAuto_Create, false);
    g->SetGroupName_(T(name.empty() ? "share" + std::to_string(n) : name), EDirty_Set);
    g->SetSyncType_(type);
    g->SetStatus(s);
    __Store(g.get());
    return g;
  }
  CXPointer<CXPC> Device(uint8_t n, EStatus s = EStatus_Active) {
    CXPointer<CXPC> pc = Root()->GetPCPointer(G(n, 0xCC), EAuto_Create, false);
    pc->SetStatus(s);
    if (Root()->IsServerStore()) {
      CISCrit lock(Root()->GetTableCrit());
      pc->FlushItem(true);
    }
    // The first synchronised lookup after the first write rewrites the record once: settle it here.
    Root()->GetPCPointer(pc->GetGuid(), EAuto_Find, true);
    return pc;
  }
  CXPointer<CXGPC> Node(CXGroup *g, CXPC *pc, EStatus s = EStatus_Active, const std::string &email = "") {
    CXPointer<CXGPC> m = Root()->GetGPCPointer(g, pc, EAuto_Create, false);
    m->SetStatus_(s);
    if (!email.empty()) {
      m->SetEmailAddr(T(email));
      CISGuidBase e;
      e.CreateGuidFromHashedString_IgnoreCase(T(email));
      m->SetEmailGuid(e);
    }
    __Store(m.get());
    return m;
  }

  void __Store(CXAccount *a) {
    if (!Root()->IsServerStore()) return;
    CISCrit lock(Root()->GetTableCrit());
    a->FlushAccountItem();
  }
  void __Store(CXGroup *g) {
    if (!Root()->IsServerStore()) return;
    CISCrit lock(Root()->GetTableCrit());
    g->FlushItem();
  }
  void __Store(CXGPC *m) {
    if (!Root()->IsServerStore()) return;
    CISCrit lock(Root()->GetTableCrit());
    m->FlushGPCItem();
  }

  static CFakeClock *NewClock() {
    CFakeClock *clock = new CFakeClock();
    clock->SetTime(1700000000);
    return clock;
  }
  // The clock first: the root context starts with it.
  std::unique_ptr<CFakeClock> m_pClock;
  CServerStore m_xStore;
  const int m_nPort;  // free for a server started here
};

}  // namespace agptest
