/*
 * The objects are counted across the process and the sending is done in the destructor, so a
 * caller creates one, may fill its stream, and lets it go out of scope.
 */
#include "xsharenodecallbacks.h"

#include "misclib/tracer.h"
#include "xsharenodearray.h"

std::atomic<int> CXShareNodeCallbacks::ms_lActiveInstances{0};

CXShareNodeCallbacks::CXShareNodeCallbacks(CXShareNodeArray *array, CXGPC *device, CISSyncServer *session)
    : m_pArray(array), m_pSession(session), m_xStream(1024, 1024) {
  (void)device;
  ms_lActiveInstances.fetch_add(1);
  m_xStream.AddTag(EParamTag_PushedMessage_ShareNodeSync);
}

CXShareNodeCallbacks::~CXShareNodeCallbacks() {
  if (m_pOurNode) {
    CXPointer<CXShareNode> node(m_pOurNode);
    node->BroadcastToClient(m_xStream);
  }
  // fetch_sub gives the count before the subtraction: of two live objects the first to end sees 2
  // and sends nothing here, the second sees 1 and broadcasts.
  if (ms_lActiveInstances.fetch_sub(1) == 1) __BroadcastToClients();
}

void CXShareNodeCallbacks::SetOurNode(CXShareNode *node) {
  if (m_pArray != nullptr && m_pArray->GetSyncClient() != nullptr) IS_ASSERT();
  m_pOurNode = node;
}

bool CXShareNodeCallbacks::__BroadcastToClients() {
  if (m_pArray == nullptr || m_pArray->GetSyncClient() != nullptr) return false;
  m_pArray->ClearMustSendChangesToClient();
  std::vector<CXPointer<CXShareNode>> nodes;
  m_pArray->CloneNodeArrayForBroadcast(nodes);
  int sent = 0;
  for (const CXPointer<CXShareNode> &node : nodes) {
    if (!node->TestMustSendChangesToClient(true, true)) continue;
    // One stream serves every node, so it is rewound and its leading tag written again.
    m_xStream.ResetPutIndex(0);
    m_xStream.AddTag(EParamTag_PushedMessage_ShareNodeSync);
    node->BroadcastToClient(m_xStream);
    ++sent;
  }
  return sent > 0;
}
