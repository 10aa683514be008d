// Schedules connection items: every item gets one pass of Process about every
// 2 ms from a worker of its controller.
#pragma once

#include <atomic>

#include "isthreadbase.h"
#include "xpointer.h"
#include "xqueue.h"

class CXTcpItem;
class CXX;

class CXTcpController : public CISThreadBase {
 public:
  explicit CXTcpController(CXX* root);
  ~CXTcpController() override;
  const char* GetObjectName() const override;
  // Constructs the controller and starts its thread.
  static CXPointer<CXTcpController> NewObject(CXX* root);

  // Appends the item to the item queue, which wakes the controller.
  void AddItem(CXTcpItem* item);
  // Wakes the controller; the item is not touched.
  void Process(CXTcpItem* item);
  int MainThread() override;
  void ReleasedByCreator() override;

 private:
  CXQueue<CXTcpItem> m_xItems;
  [[maybe_unused]] CXX* m_pRoot;
};
