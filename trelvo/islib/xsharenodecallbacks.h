// Turns the server's node changes of one node-array update into pushed
// messages: each object answers for its own node when it ends, and the last
// of all overlapping objects also sends every other node's pending changes.
#pragma once

#include <atomic>

#include "xparams.h"
#include "xpointer.h"
#include "xsharenode.h"

class CXShareNodeArray;
class CXGPC;
class CISSyncServer;

class CXShareNodeCallbacks {
 public:
  CXShareNodeCallbacks(CXShareNodeArray *array, CXGPC *device, CISSyncServer *session);
  ~CXShareNodeCallbacks();
  CXShareNodeCallbacks(const CXShareNodeCallbacks &) = delete;
  CXShareNodeCallbacks &operator=(const CXShareNodeCallbacks &) = delete;

  void SetOurNode(CXShareNode *node);
  CXParams &GetStream() { return m_xStream; }
  bool __BroadcastToClients();
  static int GetActiveInstances() { return ms_lActiveInstances.load(); }
  CISSyncServer *GetSession() const { return m_pSession; }

 private:
  CXShareNodeArray *m_pArray;
  CXPointer<CXShareNode> m_pOurNode;
  CISSyncServer *m_pSession;
  CXParams m_xStream;
  static std::atomic<int> ms_lActiveInstances;
};
