// Invitation files on hostile bytes. The first input byte chooses the form:
// odd, the rest is a plain record that is saved (encrypted) first; even, the
// rest is the file as stored. The file is then loaded and its item decrypted
// under a fixed invitation key, and an accept request with that key is served
// against the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tempdir.h"
#include "xinvite.h"
#include "xparams.h"
#include "xx.h"
#include "xaeskeystore.h"

namespace {

std::string g_sFolder;
CXX *g_pServer = nullptr;

struct AllowAll : CXInviteAuthority {
  bool MayInvite(const CISGuidBase &, const CISGuidBase &) override { return true; }
  bool MayAccept(const CISGuidBase &) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Assertion reports go to standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  setenv("TRELVO_INVITE_KEY_TEXT", "FuzzInviteKey1", 1);
  setenv("TRELVO_INVITE_GUID_TEXT", "FuzzInviteGuid", 1);
  // Each input saves a file (synced) and removes it: in memory where the machine has a place for it.
  static const CTempDir folder("/dev/shm");
  g_sFolder = folder.Path();
  CXPointer<CXSettings> settings = CXSettings::NewObject(false);
  settings->SetType(nullptr, 1);
  settings->Set____ServerPath(CLBText(g_sFolder.c_str()));
  g_pServer = CXX::NewObject(EStorage_Server, new CISSyncCommon(), settings.get(), nullptr, true);
  g_pServer->AddRef___();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool plain = (data[0] & 1) != 0;
  ++data;
  --size;
  CISGuidBase fileName;
  fileName.SetWord(0, 0x46555A5A);
  {
    CXInvite writer(g_pServer->GetInviteMaster());
    writer.__SetFileNameGuid(fileName);
    if (plain) {
      std::memcpy(&writer.__GetRecord(), data, size < 640 ? size : 640);
      writer.__SaveLoadFile(true);
    } else {
      const std::string path = reinterpret_cast<const char *>(writer.__GetFileName(nullptr).BufferFileNameConst());
      FILE *out = std::fopen(path.c_str(), "wb");
      if (!out) std::abort();
      if (size) std::fwrite(data, 1, size, out);
      std::fclose(out);
    }
  }
  unsigned char raw[32];
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(0x20 + i);
  CXAESKey key;
  key.SetKey_RawDirect(raw, 32);
  {
    CXInvite reader(g_pServer->GetInviteMaster());
    reader.__SetFileNameGuid(fileName);
    if (reader.__SaveLoadFile(false)) {
      CXAESKey wrapped;
      CLBText name;
      CISGuidBase receiver, account, group;
      reader.__GetRecord().m_xItem.SetGetValues(g_pServer, false, key, name, receiver, account, group, wrapped);
      reader.__GetRecord().m_xName.Get();
    }
  }
  CXParams request, answer;
  request.AddParam(52);
  request.AddParam(0);
  request.AddParam(fileName);
  request.AddParamBlock(raw, 32);
  request.AddParam(fileName);
  request.AddTag(EParamTag_End);
  CXParams received;
  received.SetBuffGet(request.GetWriteBuffer(), request.GetWritePos());
  AllowAll allow;
  {
    CXInvite server(g_pServer->GetInviteMaster());
    T_EmailName out;
    server.UseBlobFromClient(received, answer, &allow, &out);
  }
  // Each temporary key item leaves its list key in the store: taken out, so
  // that an input starts with the store as the first one did.
  g_pServer->GetKeyStore()->ReleaseAllocatedResources();
  return 0;
}
