// The Windows build loads a share node's list under the named mutex of its file.
#include "winsys/windows.h"  // before the library's own Win32 names

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "isfastfile.h"
#include "isfilesystem.h"
#include "islib/tests/sharenode_util.h"
#include "lbmutex.h"
#include "xsharenode.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;

namespace {
// Whether another thread finds the named mutex free (and so takes and gives it back at once).
bool FreeForOthers(const std::string& kernelName) {
  bool free = false;
  std::thread other([&] {
    const win::HANDLE h = win::CreateMutexA(nullptr, 0, kernelName.c_str());
    if (h == nullptr) return;
    free = win::WaitForSingleObject(h, 0) == win::WAIT_OBJECT_0;
    if (free) win::ReleaseMutex(h);
    win::CloseHandle(h);
  });
  other.join();
  return free;
}

// Notes, at each open of one file, whether its mutex was free for other threads.
class COpenWatch : public CISFileSystem {
 public:
  COpenWatch(std::string path, std::string kernelName)
      : m_sPath(std::move(path)), m_sKernelName(std::move(kernelName)), m_pPrevious(CISFileSystem::Replace(this)) {}
  ~COpenWatch() override { CISFileSystem::Replace(m_pPrevious); }
  int Open(const char* path, int flags, mode_t mode) override {
    if (m_sPath == path && (flags & O_ACCMODE) == O_RDONLY) m_sSeen += FreeForOthers(m_sKernelName) ? 'F' : 'H';
    return m_pPrevious->Open(path, flags, mode);
  }
  const std::string& Seen() const { return m_sSeen; }

 private:
  std::string m_sPath, m_sKernelName, m_sSeen;
  CISFileSystem* m_pPrevious;
};

TEST(NodeLoad, TheListIsReadWhileTheNodesNamedMutexIsHeldAndTheMutexIsFreeAfterwards) {
  CNodeStore store(EStorage_Server);
  store.AddShareKey(3);
  CXShareNode* written = store.ShareWideNode();
  written->SetDirty();
  ASSERT_TRUE(written->Flush());
  CXShareNode* node = store.ShareWideNode();
  const std::string kernelName = CLBMutex::KernelName(Str(node->GetListFileName()).c_str());
  CLBText path;
  CISFastFile::ConvertToFileSystemName(path, node->GetListFileName());
  ASSERT_TRUE(FreeForOthers(kernelName));
  {
    COpenWatch watch(Str(path), kernelName);
    EXPECT_TRUE(node->Load(false));
    EXPECT_EQ("H", watch.Seen());
  }
  EXPECT_TRUE(FreeForOthers(kernelName));
}
}  // namespace
