// A second process for the store tests: opens record files, holds locks and
// runs record cycles as told by its arguments. Prints "OK ..." or
// "ERR <code>" and exits 0 or 1. Log lines of level 0 are printed as "LOG ...".
//
//   open <file> <id>                       open and close
//   lock <file> <id> <offset>              print "LOCKED" once the block is held, then release
//   rw <file> <id> <recno>                 read-merge-write: the first payload word + 1
//   kill-at <file> <id> <step> alloc       append a record, killed before system call <step>
//   kill-at <file> <id> <step> rewrite <n> rewrite record n, killed likewise
//   hint-append <file> <n>                 append n items to an account hint file
//   hint-change <file> <idx>               change item idx of an account hint file
//   hold-sharing <dir> -                   pass the server-store test of <dir>, print "HELD" and
//                                          keep the store until standard input closes
//   create-account <dir> <name> plain|flush  create the account by name on the server store of <dir>;
//                                          flush: mark it required and flush it. "OK <recno> <counter>"
//   account-changes <dir> <name> <n>       n times: find the account (synchronised), change its key
//                                          info, flush. "STARTED", then "OK <counter>"
//   show-account <dir> <name>              "OK <recno> <counter> <password value in hex>"
//   directory <dir> <account> <share> <device> create|set <text>|show
//                                          on the server store of <dir>: create the account, its share,
//                                          the device (GUID hashed from its name) and its membership,
//                                          all active, and flush them; set: find them (synchronised),
//                                          set the share's description, the device's name and the
//                                          membership's path to <text> and flush; show: find them and
//                                          print "OK <description>|<device name>|<path>"
//   invite-load <serverpath> <name>        load the invitation file <name> of that server store and
//                                          print "OK <hex of the record>"
//
// STORE_PEER_PROGRAM names the program path that locates the configuration
// folder (as the parent test set it for itself).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "defines.h"
#include "issynccommon.h"
#include "programpath.h"
#include "xaccount.h"
#include "xaccounthint.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xinvite.h"
#include "xrandomfile.h"
#include "xservercompatibility.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xsharenodeitem.h"
#include "xsharenodeversions.h"
#include "xx.h"

namespace {

int g_nKillAt = 0;
int g_nSteps = 0;

void Log(int level, const char *text) {
  if (level == 0) std::printf("LOG %s", text);
}

void Step(int) {
  if (++g_nSteps == g_nKillAt) {
    std::fflush(stdout);
    raise(SIGKILL);
  }
}

int Fail(DWORD code) {
  std::printf("ERR %u\n", unsigned(code));
  return 1;
}

LARGE_INTEGER Off(__int64 v) {
  LARGE_INTEGER o;
  o.QuadPart = v;
  return o;
}

std::vector<unsigned char> Payload(const char *text) {
  std::vector<unsigned char> p(1016, 0);
  std::memcpy(p.data(), text, std::strlen(text));
  return p;
}

// A writable server-store context on dir.
CXPointer<CXX> ServerStore(const char *dir) {
  CXPointer<CXSettings> settings = CXSettings::NewObject(false);
  settings->SetType(nullptr, 1);
  settings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(dir)));
  CXPointer<CISSyncCommon> common(new CISSyncCommon());
  common->SetServerMode(true);
  return CXPointer<CXX>(CXX::NewObject(EStorage_Server, common.get(), settings.get(), nullptr, true));
}

int AccountCommand(const std::string &cmd, int argc, char **argv) {
  CXPointer<CXX> root = ServerStore(argv[2]);
  const CLBText name(reinterpret_cast<const UTF8 *>(argv[3]));
  std::string out;
  {
    CISCrit lock(root->GetTableCrit());
    if (cmd == "create-account" && argc >= 5) {
      CXPointer<CXAccount> a = root->GetAccountPointer(name, EAuto_Create, true);
      if (!a) return Fail(ERROR_INVALID_DATA);
      if (std::strcmp(argv[4], "flush") == 0) {
        a->SetRequired();
        a->FlushAccountItem();
      }
      out = "OK " + std::to_string(a->GetRecordNumber()) + " " + std::to_string(a->GetData1().m_nChangeCounter);
    } else if (cmd == "account-changes" && argc >= 5) {
      const int n = std::atoi(argv[4]);
      int counter = 0;
      std::printf("STARTED\n");
      for (int i = 0; i < n; i++) {
        CXPointer<CXAccount> a = root->GetAccountPointer(name, EAuto_Find, true);
        if (!a) return Fail(ERROR_INVALID_DATA);
        a->SetKeyInfo(EAKeyInfo((a->GetData1().m_ucKeyInfo + 1) & 0x0F));
        a->FlushAccountItem();
        counter = a->GetData1().m_nChangeCounter;
      }
      out = "OK " + std::to_string(counter);
    } else if (cmd == "show-account") {
      CXPointer<CXAccount> a = root->GetAccountPointer(name, EAuto_Find, true);
      if (!a) return Fail(ERROR_INVALID_DATA);
      char hex[40] = {};
      for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", a->GetData2().GetPwd().GetBytes()[i]);
      out = "OK " + std::to_string(a->GetRecordNumber()) + " " + std::to_string(a->GetData1().m_nChangeCounter) + " " +
            hex;
    } else {
      return Fail(ERROR_INVALID_DATA);
    }
  }
  root->ReleaseAllObjectsInList();
  std::printf("%s\n", out.c_str());
  return 0;
}

std::string Text(const UTF8 *p) { return reinterpret_cast<const char *>(p); }

int DirectoryCommand(int argc, char **argv) {
  if (argc < 7) return Fail(ERROR_INVALID_DATA);
  CXPointer<CXX> root = ServerStore(argv[2]);
  const CLBText account(reinterpret_cast<const UTF8 *>(argv[3])), share(reinterpret_cast<const UTF8 *>(argv[4]));
  CISGuidBase device;
  device.CreateGuidFromHashedString(argv[5]);
  const std::string op = argv[6];
  const bool create = op == "create";
  const EAuto mode = create ? EAuto_Create : EAuto_Find;
  std::string out;
  {
    CISCrit lock(root->GetTableCrit());
    CXPointer<CXAccount> a = root->GetAccountPointer(account, mode, true);
    CXPointer<CXGroup> g = a ? root->GetGroupPointer(a, share, mode, true) : CXPointer<CXGroup>();
    CXPointer<CXPC> pc = root->GetPCPointer(device, mode, true);
    CXPointer<CXGPC> m = g && pc ? root->GetGPCPointer(g.get(), pc.get(), mode, true) : CXPointer<CXGPC>();
    if (!m) return Fail(ERROR_INVALID_DATA);
    if (create) {
      g->SetSyncType_(ESyncType_Full);
      a->SetState(EStatus_Active);
      g->SetStatus(EStatus_Active);
      pc->SetStatus(EStatus_Active);
      m->SetStatus_(EStatus_Active);
    } else if (op == "set" && argc >= 8) {
      const CLBText text(reinterpret_cast<const UTF8 *>(argv[7]));
      g->SetDescription(text);
      pc->SetPCName(text);
      m->SetSyncPath(text);
    } else if (op != "show") {
      return Fail(ERROR_INVALID_DATA);
    }
    root->FlushAllAccountsAccountsCounters();
    root->FlushAllGroups();
    root->FlushAllPC(true);
    root->FlushAllGPC();
    out = "OK " + Text(g->GetData().m_szDescription) + "|" + Text(pc->GetData().m_szPCName) + "|" +
          Text(m->GetData().m_szSyncPath);
  }
  root->ReleaseAllObjectsInList();
  std::printf("%s\n", out.c_str());
  return 0;
}

// versions <list file> <count> <first id>: appends count one-version records to the history beside the list
// file, one flush each, under the key of bytes 0x40, 0x41, ...
int VersionsCommand(char **argv) {
  CXAESKey key;
  unsigned char raw[32];
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(0x40 + i);
  key.SetKey_RawDirect(raw, 32);
  CXAES aes(new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid | EKeyStoreType_Bit_Group));
  CXPointer<CXShareNodeVersions> history = CXShareNodeVersions::NewObject(nullptr);
  history->CreateAndSetTransFileName(CLBText(reinterpret_cast<const UTF8 *>(argv[2])));
  history->SetKey(&aes);
  const int count = std::atoi(argv[3]);
  const long long first = std::atoll(argv[4]);
  for (int i = 0; i < count; ++i) {
    CXShareNodeItem item;
    item.m_i64ID = first + i;
    item.m_i64RefersToID = item.m_i64ID - 1;
    item.m_i64Size = 1000 + item.m_i64ID;
    item.m_uAttrib = 0x20;
    history->AddVersionInfo(nullptr, item);
    history->Flush();
  }
  return 0;
}

int HoldSharing(CXX &root, char **argv) {
  root.GetSettings()->SetType(&root, 1);
  root.GetSettings()->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(argv[2])));
  CXServerCompatibility guard;
  if (!guard.InitializeCompatibilityTest(&root, true)) return Fail(ERROR_SHARING_VIOLATION);
  std::printf("HELD\n");
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::printf("OK\n");
  return 0;
}

int InviteLoad(char **argv) {
  CXPointer<CXSettings> settings = CXSettings::NewObject(false);
  settings->SetType(nullptr, 1);
  settings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(argv[2])));
  CXPointer<CISSyncCommon> common(new CISSyncCommon());
  CXPointer<CXX> server(CXX::NewObject(EStorage_Server, common.get(), settings.get(), nullptr, false));
  CXInvite invite(server->GetInviteMaster());
  const CLBText bare(argv[3]);
  if (!invite.__SaveLoadFile(false, &bare)) return Fail(ERROR_INVALID_DATA);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&invite.__GetRecord());
  std::printf("OK ");
  for (size_t i = 0; i < sizeof(CXInviteFile); ++i) std::printf("%02x", p[i]);
  std::printf("\n");
  return 0;
}

int HintCommand(CXX &root, const std::string &cmd, char **argv) {
  CXAccountHint hint(&root, true);
  hint.SetName(CLBText(reinterpret_cast<const UTF8 *>(argv[2])), CXAccountHint::mc_nId);
  if (!hint.Open()) return Fail(ERROR_INVALID_DATA);
  const int v = std::atoi(argv[3]);
  CISGuidBase g;
  bool ok = true;
  if (cmd == "hint-append") {
    for (int i = 0; i < v && ok; ++i) {
      g.SetWord(0, uint32_t(0x1000 + i));
      ok = hint.Update(int(hint.Items().size()), g, i, CLBText("peer"));
    }
  } else {
    g.SetWord(0, 0xC0FFEEu);
    ok = hint.Update(v, g, 77, CLBText("changed"));
  }
  if (!ok) return Fail(ERROR_INVALID_DATA);
  std::printf("OK\n");
  return 0;
}

int LockCommand(CXRandomFile &file, char **argv) {
  const LARGE_INTEGER off = Off(std::strtoll(argv[4], nullptr, 0));
  if (!file.__RawLock_(off)) return Fail(file.GetLastOSError());
  std::printf("LOCKED\n");
  file.__RawUnlock_(off);
  file.Close();
  std::printf("OK\n");
  return 0;
}

int ReadWriteCommand(CXRandomFile &file, char **argv) {
  const int n = std::atoi(argv[4]);
  std::vector<unsigned char> p(1016, 0);
  int counter = 0;
  if (!file.__RawLock_(file.__RawOffset(n))) return Fail(file.GetLastOSError());
  if (!file.Read_(n, p.data(), 1016, counter, true, false)) return Fail(ERROR_INVALID_DATA);
  uint32_t v;
  std::memcpy(&v, p.data(), 4);
  ++v;
  std::memcpy(p.data(), &v, 4);
  const bool ok = file.Write_(n, p.data(), 1016);
  file.__RawUnlock_(file.__RawOffset(n));
  file.Close();
  if (!ok) return Fail(ERROR_INVALID_DATA);
  std::printf("OK %u %d\n", unsigned(v), counter + 1);
  return 0;
}

int KillAtCommand(CXRandomFile &file, int argc, char **argv) {
  g_nKillAt = std::atoi(argv[4]);
  CXRandomFile::ms_pfnStep = &Step;
  const std::string op = argv[5];
  const std::vector<unsigned char> p = Payload("NEW");
  int counter = 0;
  std::vector<unsigned char> old(1016);
  bool ok = false;
  if (op == "alloc") {
    file.__RawLock_(Off(0));
    const int n = file.GetNextAvailRecNo();
    file.__RawLock_(file.__RawOffset(n));
    file.Read_(n, old.data(), 1016, counter, false, true);
    ok = file.Write_(n, p.data(), 1016);
    file.__RawUnlock_(file.__RawOffset(n));
    file.__RawUnlock_(Off(0));
  } else if (op == "rewrite" && argc >= 7) {
    const int n = std::atoi(argv[6]);
    file.__RawLock_(file.__RawOffset(n));
    file.Read_(n, old.data(), 1016, counter, true, false);
    ok = file.Write_(n, p.data(), 1016);
    file.__RawUnlock_(file.__RawOffset(n));
  }
  CXRandomFile::ms_pfnStep = nullptr;
  file.Close();
  if (!ok) return Fail(ERROR_INVALID_DATA);
  std::printf("OK steps=%d\n", g_nSteps);
  return 0;
}

// The commands on one record file: open, lock, rw and kill-at.
int RecordFileCommand(CXX &root, const std::string &cmd, int argc, char **argv) {
  CXRandomFile file(&root, true);
  file.SetName(CLBText(reinterpret_cast<const UTF8 *>(argv[2])), 1024, int(std::strtol(argv[3], nullptr, 0)));
  if (!file.Open()) return Fail(file.GetLastOSError() ? file.GetLastOSError() : ERROR_INVALID_DATA);
  if (cmd == "open") {
    file.Close();
    std::printf("OK\n");
    return 0;
  }
  if (cmd == "lock" && argc >= 5) return LockCommand(file, argv);
  if (cmd == "rw" && argc >= 5) return ReadWriteCommand(file, argv);
  if (cmd == "kill-at" && argc >= 6) return KillAtCommand(file, argc, argv);
  return Fail(ERROR_INVALID_DATA);
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::unique_ptr<CProgramPath> program;
  if (const char *p = std::getenv("STORE_PEER_PROGRAM")) program = std::make_unique<CProgramPath>(p);
  CISSyncCommon::SetLogObserver(&Log);
  if (argc < 4) return Fail(ERROR_INVALID_DATA);
  const std::string cmd = argv[1];
  if (cmd == "create-account" || cmd == "account-changes" || cmd == "show-account")
    return AccountCommand(cmd, argc, argv);
  if (cmd == "directory") return DirectoryCommand(argc, argv);
  if (cmd == "versions" && argc >= 5) return VersionsCommand(argv);
  CXX root;
  if (cmd == "hold-sharing") return HoldSharing(root, argv);
  if (cmd == "invite-load") return InviteLoad(argv);
  if (cmd == "hint-append" || cmd == "hint-change") return HintCommand(root, cmd, argv);
  return RecordFileCommand(root, cmd, argc, argv);
}
