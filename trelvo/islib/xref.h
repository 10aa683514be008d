// Base of every counted library object: reference count plus creator count.
#pragma once

#include "isref.h"
#if TRELVO_WINDOWS_FLAVOUR
#include "xfastalloc.h"
#endif

#if TRELVO_WINDOWS_FLAVOUR
// In the Windows build every counted object comes from the checked block allocator.
class CXRef : public CISRef, public CXFastAlloc {
#else
class CXRef : public CISRef {
#endif
 public:
  enum : uint8_t { eReleasedByCreator = 1, eZoombie = 2 };

  CXRef() = default;
  ~CXRef() override;

  virtual void __Delete_ObjectToZoombie();
  virtual const char* GetObjectName() const = 0;
  virtual void ReleasedByCreator();

  uint32_t AddRef___() const { return AddRef(); }
  uint32_t Release___() const { return Release(); }
  uint32_t GetRefCounter() const { return GetRefCount(); }

  uint32_t AddRef_Creator() const;
  uint32_t Release_Creator() const;
  void ForceReleaseByCreator();
  void SetReleasedByCreator__();
  void SetZoombieFlag();
  bool IsReleasedByCreator() const { return (m_bFlags.load() & eReleasedByCreator) != 0; }
  bool IsZoombie() const { return (m_bFlags.load() & eZoombie) != 0; }
  uint32_t GetCreatorCounter() const { return m_lCreatorCount.load(); }

 protected:
  mutable std::atomic<uint32_t> m_lCreatorCount{0};
  mutable std::atomic<uint8_t> m_bFlags{0};
};

// Functions run once at process exit (or earlier through ReleaseAllProcedures),
// newest first.
class CXReleaseAtExit {
 public:
  CXReleaseAtExit(void (*fn)(), int priority) { AddFunction(fn, priority); }
  CXReleaseAtExit(void (*fn)(void*), void* arg, int priority) { AddFunction(fn, arg, priority); }
  ~CXReleaseAtExit() { ReleaseAllProcedures(); }

  static void AddFunction(void (*fn)(), int priority);
  static void AddFunction(void (*fn)(void*), void* arg, int priority);
  static void ReleaseAllProcedures();
};
void __ReleaseAllProcedures();
