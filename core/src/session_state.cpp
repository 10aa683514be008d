// The state of a session that the device thread and the calls on the session share: its status,
// its callback, its key specs and the wake-up of its device thread.
#include "session.h"

#include <openssl/crypto.h>

void deviceSetStatus(DeviceSession *session, DeviceStatus status) {
  LockedSession lock(session);
  session->status = status;
}

DeviceError deviceCheckStatus(DeviceSession *session) {
  LockedSession lock(session);
  if (!session->table) return DE_ERROR;
  return session->table->DevicePresent ? session->table->DevicePresent(session) : DE_ERROR;
}

int deviceNotify(DeviceSession *session, DeviceEvent event, void *data) {
  if (!session->callback) return 0;
  lmutexEnter(session->mutex);
  int held = lmutexGetLockCount(session->mutex);
  for (int i = 0; i < held; ++i) lmutexLeave(session->mutex);
  int result = session->callback(session->userData, session, event, data);
  for (int i = 0; i < held - 1; ++i) lmutexEnter(session->mutex);
  return result;
}

void deviceKeyspecsWipe(DeviceSession *s) {
  OPENSSL_cleanse(s->keySpec, sizeof s->keySpec);
  OPENSSL_cleanse(s->saltedKeySpec, sizeof s->saltedKeySpec);
}

void deviceWake(DeviceSession *session, WakeUpReason reason) {
  CORE_TRACE("Waking up device thread: %s", wakeUpReasonName(reason));
  WakeUpReason current = session->wakeReason.load();
  // A stop is never overwritten by a later reason.
  while (current != WR_QUIT && !session->wakeReason.compare_exchange_weak(current, reason)) {
  }
  eventSignal(session->wakeEvent);
}

extern "C" {

DeviceError deviceGetStatus(DeviceSession *device, DeviceStatus *status) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(status, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  *status = device->status;
  return DE_OK;
}

}  // extern "C"
