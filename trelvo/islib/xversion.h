// The protocol version of the library (2.4) and the version the peer of a
// connection announced.
#pragma once

class CXVersion {
 public:
  explicit CXVersion(bool isServer = false);
  ~CXVersion() {}

  static int GetMajorVersion() { return 2; }
  static int GetMinorVersion() { return 4; }
  // "<compiler date> - <compiler time>", formatted once.
  static const char* GetBuildDate();

  // Whether the peer's minor version is at least n (never above our own).
  bool IsVersionAboveEqual(int n) const;
  void SetServerVersion(int major, int minor);
  void SetClientVersion(int major, int minor);
  int GetServerMinorVersion() const;
  int GetServerMajorVersion() const;
  int GetClientMinorVersion() const;
  int GetClientMajorVersion() const;
  bool IsServer() const { return m_bIsServer; }
  // The peer's major version as received; 0 before the handshake (no check).
  int __GetPeerMajorVersion() const { return m_bIsServer ? m_nClientMajor : m_nServerMajor; }

 private:
  int m_nClientMinor = 0;
  int m_nClientMajor = 0;
  int m_nServerMinor = 0;
  int m_nServerMajor = 0;
  bool m_bIsServer;
};
