// Engine context of the sharing library: program mode, log levels and
// routing, and every folder and file name of the engine's storage.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lbtext.h"
#include "wintypes.h"
#include "xpointer.h"
#include "xref.h"

enum ESyncType : int {
  ESyncType_NotUsed = 0,
  ESyncType_NewChanged = 1,
  ESyncType_Full = 2,
  ESyncType_Broadcast = 3,
  ESyncType_Backup = 4,
  ESyncType_MaxVal = 5,
};

// Archive store kinds.
enum EStoreType : int { EStoreType_Download = 0, EStoreType_Local = 1, EStoreType_Upload = 2 };

// Log levels 0 to 9 of the engine's log lines; the library's log level decides which are written.
using ELog = int;

enum EStorage : int;
class CISGuidBase;
class CISHashAndSize;
class CXConfigItem;
class CXKeyHash;
class CXSettings;
class CXStorepathStoreItem;

class CISSyncCommon : public CXRef {
 public:
  explicit CISSyncCommon(CXSettings* settings = nullptr);
  ~CISSyncCommon() override;
  const char* GetObjectName() const override { return "virtual const char *CISSyncCommon::GetObjectName() const"; }
  void ReleasedByCreator() override {}
  static CXPointer<CISSyncCommon> NewObject(CXSettings* settings);

  // Program mode.
  void SetServerProgram_();
  void SetClientProgram_();
  bool IsServerProgram() const { return m_bServer.load(); }
  bool IsClientProgram() const { return m_bClient.load(); }
  // Server mode on or off without the once-only check (callers that build a
  // context for one side).
  void SetServerMode(bool server);
  const char* GetLogPrefix() const { return m_pszPrefix.load(); }
  void SetCommonDevice(const CLBText& device, const CLBText& server, int port, bool hash);
  const CLBText& GetDeviceFolderName() const { return m_sDeviceFolder; }
  const CLBText& GetServerFolderName() const { return m_sServerFolder; }

  // Logging: a context's lines, lines without a context, and the router all
  // of them end in. Lines of level 4 to 7 pass the gate but have no output.
  void Logger(ELog level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Logger(ELog level, const char* format, va_list args);
  void Logger(ELog level, const WCHAR* format, ...);
  static void LoggerStatic(ELog level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void LoggerStatic(ELog level, const WCHAR* format, ...);
  static void LoggerStatic(const char* prefix, ELog level, const char* format, va_list args);
  static void LoggerStatic(const char* prefix, ELog level, const WCHAR* format, va_list args);
  // Straight to the trace file, with no level check.
  static void Tracer(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void Tracer(const WCHAR* format, ...);
  static bool __ShouldLog(int level);
  const char* __GetServerClientLogFlag(int level) const;
  // Outputs of a level: console line, trace file, debugger output, alert box,
  // and whether any of them is used.
  static void __GetTraceType(bool* console, bool* file, bool* debugger, bool* alert, bool* any, int level);
  static CLBText GetLogPath();
  // The environment setting name as a whole number from min to max; builtIn when it is not set, and
  // also when it is not such a number (logged by the setting's name).
  static long NumberSetting(const char* name, long min, long max, long builtIn);

  // Folders and names.
  CLBText GetBasePath_Server(EStorage storage);
  CLBText GetBasePath_Client(EStorage storage, bool* sharesServerPath = nullptr);
  CLBText GetBasePath___(EStorage storage, bool* sharesServerPath = nullptr);
  bool GetUseSharedServerPath();
  CLBText GetXPCFilename(EStorage storage, bool hint);
  CLBText GetXAccountFilename(EStorage storage, bool hint);
  CLBText GetXGroupFilename(EStorage storage, bool hint);
  CLBText GetXGPCFilename(EStorage storage, bool hint);
  bool CreateNodeLibName_Summ(CLBText& out, const CISGuidBase& account, const CISGuidBase& share, const CXKeyHash& hash,
                              EStorage storage);
  bool CreateNodeLibName_PC(CLBText& out, const CISGuidBase& account, const CISGuidBase& device,
                            const CISGuidBase& share, const CXKeyHash& hash, EStorage storage);
  bool CreateNodeLibName_RAW(CLBText& out, const CISGuidBase& account, const CISGuidBase& device,
                             const CISGuidBase& share, const CXKeyHash& hash, EStorage storage);
  bool GetArchiveBasePath(CLBText& out, EStoreType kind, EStorage storage, bool* sharesServerPath = nullptr);
  bool CreateArchiveFileNameClient(CLBText& out, const CXStorepathStoreItem* item, const CISHashAndSize& hash,
                                   EStoreType kind, bool* sharesServerPath);
  bool CreateArchiveFileNameServer(CLBText& out, const CXStorepathStoreItem* item, const CISHashAndSize& hash,
                                   EStoreType kind);
  bool CreateArchiveFileName(CLBText& out, const CXStorepathStoreItem* item, const CISHashAndSize& hash,
                             EStoreType kind, EStorage storage, bool* sharesServerPath = nullptr);
  static bool GetTempDirectoryFromOS(CLBText& out, int kind);

  // Connect list.
  static void __SetPath(const CLBText& text, std::vector<CXPointer<CXConfigItem>>& list);
  void SetPath(const CLBText& text);
  CLBText GetConnectIPAddress();
  CLBText GetConnectIPAddressName();

  static const WCHAR* GetSyncTypeText(ESyncType type);
  // Logs the message and ends the process with exit code 9999.
  [[noreturn]] static void TerminateProgramWithMessage(const WCHAR* message);
  [[noreturn]] static void TerminateProgramWithMessage(const char* message);
  // How the process ends (tests of the fatal path replace it; it must not return).
  typedef void (*ExitFunction)(int code);
  static ExitFunction SetExitFunction(ExitFunction fn);

  // Sees every log line at the logger entry, whatever its level (tests).
  typedef void (*LogObserver)(int level, const char* text);
  static LogObserver SetLogObserver(LogObserver fn);

  static CLBText ms_sLogPath;

 private:
  CXSettings* __Settings() const;

  CXPointer<CXSettings> m_pSettings;
  std::vector<CXPointer<CXConfigItem>> m_aConnect;
  std::atomic<bool> m_bServer{false};
  std::atomic<bool> m_bClient{false};
  std::atomic<const char*> m_pszPrefix{"?"};
  std::atomic<bool> m_bSharesServerPath{false};
  // Guards the cached base folders, filled by whichever thread asks first.
  std::mutex m_xPathMutex;
  CLBText m_sServerBase;
  CLBText m_sClientBase;
  CLBText m_sDeviceFolder;
  CLBText m_sServerFolder;
};
