// What a share object knows of the server object that opened it: the root context, the engine,
// the device, the connection status, and the start and stop of synchronisation.
#pragma once

#include <cstdint>

#include "isguid.h"
#include "xxapiserver.h"

class CDllServer;
class CISSyncCommon;
class CXSync;
class CXTcpStatus;
class CXX;
enum EParamStat : uint32_t;

class CDllShareServer : public CXXApiServer {
 public:
  virtual CXX *GetRoot() const = 0;
  virtual CXSync *GetSync() const = 0;
  virtual CISSyncCommon *GetCommon() const = 0;
  virtual CXTcpStatus *GetTcpStatus() const = 0;
  virtual EParamStat __StartSynchronization() = 0;
  virtual EParamStat __StopSynchronization() = 0;

  CISGuidBase m_xDeviceGuid;
};
