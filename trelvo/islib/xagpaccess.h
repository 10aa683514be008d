// What one server connection may do in the directory: the accounts proven on
// it by their password, kept per bound device and transfer key so that a
// reconnection with the same device and key keeps them, and the scope of
// objects that the connection's device reaches.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "isguid.h"
#include "xinvite.h"

class CXX;
class CXGroup;

// The proofs of one device and transfer key (or of one connection without a device).
struct CXAGPProofSet {
  CISGuidBase m_xPC;
  unsigned char m_aDigest[32] = {};
  uint64_t m_uLastUse = 0;
  std::vector<CISGuidBase> m_vAccounts;
  // Invitations accepted by the device and not yet used by a membership request: (account, share).
  std::vector<std::pair<CISGuidBase, CISGuidBase>> m_vAccepted;
};

// The proof sets of one server: a bounded number per device, keyed by a digest of the transfer key.
class CXAGPProofStore {
 public:
  static constexpr int mc_nSetsPerDevice = 8;
  static constexpr int mc_nAccountsPerSet = 256;
  static constexpr int mc_nAcceptedPerSet = 64;

  std::shared_ptr<CXAGPProofSet> GetSet(const CISGuidBase &pc, const unsigned char digest[32]);
  // Drops the accepted invitations of the device for the share from every set of the device.
  void DropAccepted(const CISGuidBase &pc, const CISGuidBase &account, const CISGuidBase &group);
  std::mutex &GetMutex() { return m_xMutex; }
  int GetSetCount(const CISGuidBase &pc);

 private:
  std::mutex m_xMutex;
  uint64_t m_uClock = 0;
  std::vector<std::shared_ptr<CXAGPProofSet>> m_vSets;
};

class CXAGPAccess : public CXInviteAuthority {
 public:
  explicit CXAGPAccess(CXX *root = nullptr) : m_pRoot(root) {}
  void SetRoot(CXX *root) { m_pRoot = root; }
  CXX *GetRoot() const { return m_pRoot; }

  // The handshake bound the device on a connection with this transfer key:
  // the proofs of that device and key apply from now on.
  void Bind(const CISGuidBase &pc, const unsigned char *key, int length);
  // No device: proofs last for the connection alone.
  void Unbind();
  bool IsBound() const { return m_bBound; }
  const CISGuidBase &GetPCGuid() const { return m_xPC; }

  void Prove(const CISGuidBase &account);
  bool IsProven(const CISGuidBase &account);
  void AddAccepted(const CISGuidBase &account, const CISGuidBase &group);
  // Uses up one accepted invitation of the share; false when there is none.
  bool UseAccepted(const CISGuidBase &account, const CISGuidBase &group);
  // The bound device was removed from the share: its acceptances of the share are void.
  void DropAccepted(const CISGuidBase &pc, const CISGuidBase &account, const CISGuidBase &group);

  // The bound device has a valid node in the share.
  bool IsMember(const CISGuidBase &account, const CISGuidBase &group);
  // The object named by the three GUIDs (account only; account and share; device only; all three)
  // is within what this connection reaches: its device, the device's nodes, the shares and owners
  // of its valid nodes, and the proven accounts with their shares.
  bool IsInScope(const CISGuidBase &account, const CISGuidBase &group, const CISGuidBase &pc);

  // The invitation store asks these for the connection.
  bool MayInvite(const CISGuidBase &account, const CISGuidBase &group) override;
  bool MayAccept(const CISGuidBase &accepting) override;
  // Whether the last MayInvite or MayAccept refused.
  bool WasRefused() const { return m_bRefused; }
  void ClearRefused() { m_bRefused = false; }

 private:
  CXAGPProofStore *__Store();
  CXX *m_pRoot;
  bool m_bBound = false;
  bool m_bRefused = false;
  CISGuidBase m_xPC;
  std::shared_ptr<CXAGPProofSet> m_pSet;
  CXAGPProofSet m_xLocal;
};
