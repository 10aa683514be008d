// The change log of one directory command on the server (before-images of
// the objects it changes, change notifications pushed after it, the objects
// stored at its end) and the hooks through which the engine reports to the
// API layer.
#pragma once

#include <atomic>
#include <memory>

#include "isfastfile.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "iscrit.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "xpointer.h"

class CXX;
class CXAccount;
class CXGroup;
class CXGPC;
class CXPC;
class CXTcpStatus;
class CISSyncCommon;
class CISSyncFile;
class CXShareNodeFile;
struct CXAccountData1;
struct CXGroupData;
struct CXGPCData;
class CXPCData;

// Activity bits of the begin/end reports.
enum ECBActive : unsigned int { ECBActive_None = 0, ECBActive_Silent = 0x40 };
enum ETransferPosition : int { ETransferPosition_None = 0 };
enum ESyncProgress : int { ESyncProgress_None = 0 };
enum ESyncDirection : int { ESyncDirection_None = 0 };

// The hook types are plain function pointers, so a hook carries no context of its own and has to
// work from its arguments.
typedef void (*TP_DLLLOG_CALLBACK)(CXX *root, CXParams &pushed, CXTcpStatus *status);
// One hook type serves both ends of an activity: the bits that start and the bits that finish
// travel in separate arguments. The content comes as a pointer and the key hash by value, whereas
// the public reports take references to both.
typedef void (*TP_DLLLOG_BEGINEND)(CXX *root, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive begun,
                                   ECBActive ended, ESize size);
typedef void (*TP_DLLLOG_FILE_1)(CISSyncFile *file, ETransferPosition position, unsigned int number);
typedef void (*TP_DLLLOG_FILE_2)(CXShareNodeFile *file, ESyncProgress progress, ESyncDirection direction);
typedef void (*TP_DLLLOG_FILE_ERROR)(CXShareNodeFile *file, ESyncDirection direction, int error);

class CXDllLog {
 public:
  CXDllLog(CXX *root, EParamTag command);
  // The number is cast to EParamTag without a range check, as in the int overload of SetCommand,
  // so the caller answers for its being a valid tag.
  CXDllLog(CXX *root, int command) : CXDllLog(root, EParamTag(command)) {}
  // It must be defined where CXAccountData1, CXGroupData, CXGPCData and CXPCData are complete
  // types. They are only declared in this header, and the unique_ptr members cannot delete an
  // incomplete type. The same holds for the constructor.
  ~CXDllLog();
  CXDllLog(const CXDllLog &) = delete;
  CXDllLog &operator=(const CXDllLog &) = delete;

  void SetCommand(EParamTag command) { m_eCommand = command; }
  void SetCommand(int command) { m_eCommand = EParamTag(command); }
  EParamTag GetCommand() const { return m_eCommand; }
  CISSyncCommon *GetCommon() const;

  void SetObject(CXAccount *account);
  void SetObject(CXGroup *share);
  void SetObject(CXGPC *node);
  void SetObject(CXPC *device);
  // Pushes one notification per recorded object changed since the last call.
  void LogAfter(EParamStat status);
  void LogAfter(int status) { LogAfter(EParamStat(status)); }

  // Begin/end reports of transfer activity (nothing without a hook).
  static void CallBackToDLL__Begin(CXX *root, CISSyncFile *file, ECBActive bits, ESize size);
  static void CallBackToDLL__End(CXX *root, CISSyncFile *file, ECBActive bits, ESize size);
  static void CallBackToDLL__Begin(CXX *root, const CISHashAndSize &content, const CXKeyHash &keyHash, ECBActive bits,
                                   ESize size);
  static void CallBackToDLL__End(CXX *root, const CISHashAndSize &content, const CXKeyHash &keyHash, ECBActive bits,
                                 ESize size);
  static void CallBackToDLL__Begin(CXX *root, ECBActive bits, ESize size);
  static void CallBackToDLL__End(CXX *root, ECBActive bits, ESize size);
  static void CallBackToDLL__BeginSilent(CXX *root);
  static void CallBackToDLL__EndSilent(CXX *root);
  static void LogFileTransfer(CISSyncFile *file, ETransferPosition position, unsigned int number);
  static void LogFileTransfer(CXShareNodeFile *file, ESyncProgress progress, ESyncDirection direction);
  // A file that could not be written, with the system's error (nothing without a hook).
  static void LogFileError(CXShareNodeFile *file, ESyncDirection direction, int error);
  // Hands a pushed stream to the API layer (nothing without a hook).
  static void CallBackFromSystem(CXX *root, CXParams &pushed, CXTcpStatus *status);

  // These statics are shared by every log object and every thread. Each is atomic on its own, but
  // changing several is not one atomic step. Code that tests a hook and then calls it needs a
  // single load into a local, because a second load may already see another value.
  static std::atomic<bool> ms_bPrintf;
  static std::atomic<TP_DLLLOG_CALLBACK> ms_CallBack;
  static std::atomic<TP_DLLLOG_BEGINEND> ms_CallBackBeginEnd;
  static std::atomic<TP_DLLLOG_FILE_1> ms_CallBackFile_1;
  static std::atomic<TP_DLLLOG_FILE_2> ms_CallBackFile_2;
  static std::atomic<TP_DLLLOG_FILE_ERROR> ms_CallBackFileError;

 public:
  // Only declared here, which is enough for the reference parameters below; its layout can change
  // without touching users of this header.
  class CPrinter;
  typedef CPrinter &CPrinterRef;

 private:
  void __LogAccount(CPrinter &out);
  void __LogGroup(CPrinter &out);
  void __LogGPC(CPrinter &out);
  void __LogPC(CPrinter &out);
  void __TrackChanges(CXParams &params, const CISGuidBase &account, const CISGuidBase &share,
                      const CISGuidBase &device);
  static void __BeginEnd(CXX *root, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive begun, ECBActive ended,
                         ESize size);

  // Members are initialised in this order, the command before the root, although the constructor
  // takes them the other way round.
  EParamTag m_eCommand;
  CXX *m_pRoot;
  // The copies are owned by this object and go away with it.
  std::unique_ptr<CXAccountData1> m_pAccountCopy;
  std::unique_ptr<CXGroupData> m_pGroupCopy;
  std::unique_ptr<CXGPCData> m_pGPCCopy;
  std::unique_ptr<CXPCData> m_pPCCopy;
  // Raw pointers to const data: unlike the copies above, they release nothing when the object is
  // destroyed. They start as null, and there is none for CXGPCData.
  const CXAccountData1 *m_pAccountData = nullptr;
  const CXGroupData *m_pGroupData = nullptr;
  const CXPCData *m_pPCData = nullptr;
  CXPointer<CXAccount> m_pAccount;
  CXPointer<CXGroup> m_pGroup;
  CXPointer<CXGPC> m_pGPC;
  CXPointer<CXPC> m_pPC;
  CISGuidBase m_xAccountKey;
  CISGuidBase m_xGroupKey;
  CISGuidBase m_xGPCKey;
  CISGuidBase m_xPCKey;

  // A reference, so the critical section itself is an object outside this class, bound where this
  // static is defined. The GUIDs below exist once per process, not once per log.
  static CISCritObject &ms_xCrit;
  static CISGuidBase ms_xPrintedAccountGuid;
  static CISGuidBase ms_xPrintedGroupGuid;
  static CISGuidBase ms_xPrintedGPCGuid;
  static CISGuidBase ms_xPrintedPCGuid;
};
