// One computer of a shared folder, through the library's exported functions.
// usage: sync_example ADDRESS DEVICE-ID E-MAIL PASSWORD FOLDER INVITATION-FILE
// The first computer (no invitation file yet) creates the share and writes
// the invitation into the file; the second accepts it. Both then synchronise
// FOLDER until standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "trvexports.h"

static std::wstring Wide(const char* s) { return std::wstring(s, s + std::char_traits<char>::length(s)); }

static void OnAccount(void*, TrelvoAccount*, TrelvoAccountNotificationCode code, const void*) {
  std::wcout << L"account: " << trvGetText(code) << std::endl;
}

static void OnShare(void*, TrelvoShare*, TrelvoShareNotificationCode code, const void* data) {
  std::wcout << L"share: " << trvGetText(code);
  if (code == TVS_FILE_SYNC_BEGIN || code == TVS_FILE_SYNC_END)
    std::wcout << L" " << static_cast<const TrelvoShareNotificationFileInfo*>(data)->name;
  if (code == TVS_SYNC_PROGRESS) {
    const auto* p = static_cast<const TrelvoShareNotificationProgress*>(data);
    std::wcout << L" " << p->done << L"/" << p->total;
  }
  std::wcout << std::endl;
}

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::wstring address = Wide(argv[1]), device = Wide(argv[2]), mail = Wide(argv[3]), pw = Wide(argv[4]);
  if (trvAPIInitialize() != TVE_OK || __trvTestVersion(2) != TVE_OK) return 3;
  TrelvoServer* server = nullptr;
  TrelvoGUID* account = nullptr;
  TrelvoAccount* me = nullptr;
  if (trvServerOpen(address.c_str(), 0, device.c_str(), &server) != TVE_OK ||
      trvServerAccountCreate(server, mail.c_str(), pw.c_str(), &account) != TVE_OK ||
      trvAccountOpen(server, account, pw.c_str(), OnAccount, nullptr, &me) != TVE_OK)
    return 4;
  TrelvoShareKey key{};
  TrelvoGUID *owner = nullptr, *share = nullptr;
  std::ifstream invitationIn(argv[6]);
  if (!invitationIn) {
    // The first computer: a new share, this computer in it, and an invitation.
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(key.key), 32);
    owner = account;
    if (trvAccountShareCreate(me, L"Shared folder", L"", TVT_SYNCFULL, 1, -1, &key, &share) != TVE_OK ||
        trvAccountShareNodeCreate(me, share, device.c_str(), mail.c_str()) != TVE_OK)
      return 5;
  }
  TrelvoShare* opened = nullptr;
  if (invitationIn) {
    // The second computer: the invitation gives the share's key.
    std::string ownerText, shareText, invitationText, keyText;
    invitationIn >> ownerText >> shareText >> invitationText >> keyText;
    TrelvoGUID* invitation = nullptr;
    TrelvoShareKey oneTime{};
    for (int i = 0; i < 32; ++i)
      oneTime.key[i] = static_cast<unsigned char>(std::stoi(keyText.substr(2 * i, 2), nullptr, 16));
    if (trvGUIDCreate(Wide(ownerText.c_str()).c_str(), &owner) != TVE_OK ||
        trvGUIDCreate(Wide(shareText.c_str()).c_str(), &share) != TVE_OK ||
        trvGUIDCreate(Wide(invitationText.c_str()).c_str(), &invitation) != TVE_OK ||
        trvShareInvitationAccept(server, invitation, &oneTime, &key) != TVE_OK)
      return 6;
  }
  if (trvShareOpen(server, owner, share, &key, OnShare, nullptr, &opened) != TVE_OK) return 7;
  if (!invitationIn) {
    TrelvoGUID* invitation = nullptr;
    TrelvoShareKey oneTime{};
    if (trvShareInvitationCreate(opened, &key, -1, 3, L"guest@example.com", &invitation, &oneTime) != TVE_OK) return 8;
    std::ofstream out(argv[6]);
    for (TrelvoGUID* g : {owner, share, invitation}) {
      const std::wstring text = trvGUIDStringGet(g);
      out << std::string(text.begin(), text.end()) << "\n";
    }
    for (unsigned char b : oneTime.key) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    out << "\n";
  }
  if (trvShareSyncStart(opened, argv[5]) != TVE_OK) return 9;
  std::wcout << L"synchronising " << argv[5] << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  trvShareSyncStop(opened);
  trvFree(server);
  trvAPIFinalize();
  return 0;
}
