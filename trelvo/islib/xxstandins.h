// Engine, server-side and API objects that the root context creates, holds
// and stops. Each keeps only what the context calls; the network, engine and
// API layers replace them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ishashandsize.h"
#include "lbtext.h"
#include "misclib/tracer.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "xpointer.h"
#include "xref.h"
#include "xtcpitem.h"

// The server's listening wrapper (tcpconnect.h) and a connection item.
class CTcpListenerThread;
class CXTcpItem;

class CXX;
class CXAccount;
class CXGroup;
class CXGPC;
class CXPC;
class CISBlob;
class CISSyncServer;
class CTcpItem;
class CXTcpStatus;
class CXRef;
template <class T>
class CXPointer;

// Sees the destruction of each object below by its class name (tests).
typedef void (*CXStandinObserver)(const char *name);
CXStandinObserver CXStandin_SetDestroyObserver(CXStandinObserver fn);
void CXStandin_Destroyed(const char *name);

#include "issyncfile.h"
#include "issyncfilemaster.h"

// The reader of a hardware token's one-time password: no working body on this system.
class CISYubiKey {
 public:
  void SetData(const CLBText &) { IS_ASSERT(); }
  CLBText GetName() {
    IS_ASSERT();
    return CLBText("");
  }
};

#include "issyncclient.h"
#include "issyncthread.h"

class CDllSerializeCallback;
class CDllSerializeCallbackThread;
class CISSyncCommon;
