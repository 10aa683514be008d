// Key-info bits of accounts and shares, and the type bits of key-store entries.
#pragma once
#include <cstdint>

class CLBText;
class CXGroup;

enum EKeyInfo : uint32_t {
  EKeyInfo_None = 0,
  EKeyInfo_AutoName = 1,
  EKeyInfo_AutoGuid = 2,
  EKeyInfo_AccKey = 4,
  EKeyInfo_GroupKey = 8,
};
// The key-info bits as an account and as a share keep them (same bit values as EKeyInfo).
enum EAKeyInfo : uint32_t {};
enum EGKeyInfo : uint32_t {};

enum EKeyStoreType : uint32_t {
  EKeyStoreType_None = 0,
  EKeyStoreType_Bit_Account = 0x01,
  EKeyStoreType_Bit_Group = 0x02,
  EKeyStoreType_Bit_FromText = 0x08,
  EKeyStoreType_Bit_List = 0x10,
  EKeyStoreType_Bit_KeyValid = 0x20,
  EKeyStoreType_Bit_Transport = 0x40,
  EKeyStoreType_Bit_Transferred = 0x80,
  EKeyStoreType_Bit_HashOnly = 0x100,
};

class CXEnums {
 public:
  CXEnums() {}
  ~CXEnums() {}
  static CLBText GetString(EAKeyInfo info);
  static CLBText GetString(EGKeyInfo info);
  static CLBText GetString(EKeyInfo info);
  // The key info of a share: its own bits and those of its owning account.
  static EKeyInfo GetKeyInfo(const CXGroup *group);
};
