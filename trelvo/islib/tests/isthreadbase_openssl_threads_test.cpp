// A library thread that used OpenSSL leaves none of its OpenSSL state behind once its end is seen, even when
// the process ends the library right after (as a program's exit does while a detached thread winds down).
// The leak checker of the sanitizer build finds what would be left at the end of this process.
#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>

#include "isthreadbase.h"
#include "waitfor.h"
#include "xevent.h"

namespace {

std::atomic<bool> g_bEnded{false};
CXEvent g_xOutsideReleased;
CXEvent g_xLibraryEnded;

// Draws random bytes (which gives the thread random generators of its own) and ends; its last reference goes
// in the thread itself, and it is held there until the library has ended.
class CRandomWorker : public CISThreadBase {
 public:
  ~CRandomWorker() override {
    g_bEnded = true;
    g_xLibraryEnded.WaitForEvent(60000);
  }
  int MainThread() override {
    unsigned char bytes[16];
    m_bDrawn = RAND_bytes(bytes, sizeof bytes) == 1;
    g_xOutsideReleased.WaitForEvent(60000);
    return 0;
  }
  std::atomic<bool> m_bDrawn{false};
};

TEST(ThreadBaseOpenSSL, AThreadsRandomGeneratorsAreFreedBeforeItsEndIsSeen) {
  InFreshProcess([&] {
    const int before = CISThreadBase::ms_lThreadsRunningCount.load();
    auto *w = new CRandomWorker();
    w->AddRef___();
    ASSERT_TRUE(w->StartThread());
    ASSERT_TRUE(WaitFor([&] { return w->m_bDrawn.load(); }));
    w->Release___();  // only the thread's own reference is left
    g_xOutsideReleased.SetEvent();
    ASSERT_TRUE(WaitFor([] { return g_bEnded.load(); }));
    OPENSSL_cleanup();
    g_xLibraryEnded.SetEvent();
    EXPECT_TRUE(WaitFor([&] { return CISThreadBase::ms_lThreadsRunningCount.load() == before; }));
  });
}

}  // namespace
