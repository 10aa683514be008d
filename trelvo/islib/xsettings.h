// The settings of the library: a fixed table of 31 rows, loaded once from
// "config.txt", with path macros and the values a server hands its clients.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"

class CXX;
class CXParams;

enum ESettings : int { ESettings_Client = 1, ESettings_Server = 2, ESettings_Common = 3, ESettings_Local = 4 };

enum ECommandType : int {
  ECommandType_LoadConfigRegistry = 25,
  ECommandType_LoadConfigFile = 26,
  ECommandType_ListCurrentSettings = 27,
  ECommandType_ListDefaultSettings = 28,
#if TRELVO_WINDOWS_FLAVOUR
  // Rows of the Windows build only.
  ECommandType_TimerLevel = 31,
  ECommandType_FlushLevel = 32,
  ECommandType_Count = 33,  // no setting
#else
  ECommandType_Count = 31,  // no setting
#endif
};

struct _S_XSETT {
  ESettings m_eScope;
  int m_eCommand;
  const WCHAR *m_pszKey;
  const WCHAR *m_pszDefault;
  uint64_t m_u64Multiplier;
  const WCHAR *m_pszDescription;
};
extern const _S_XSETT avSettingsTable[ECommandType_Count + 1];

class CXSettings : public CXRef {
 public:
  enum : int { mc_nRows = ECommandType_Count, mc_nMaxConfigNesting = 8, mc_nDefaultPort = 11234 };

  explicit CXSettings(bool unused);
  ~CXSettings() override;
  const char *GetObjectName() const override;
  static CXPointer<CXSettings> NewObject(bool unused);
  static CXPointer<CXSettings> GetStaticSettingsPointer();

  // EStorage 0 makes a client, 1 a server.
  void SetType(CXX *root, int storage);
  int GetType() const { return m_nType; }
  bool __LoadDefault();
  bool SetParameterValue(const CLBText &line, bool fromFile);

#define XSETT_NUM(name, row, type) type name();
#define XSETT_TEXT(name, row) CLBText name();
#include "xsettings.def"
#undef XSETT_NUM
#undef XSETT_TEXT
  void SetHostAddress(const CLBText &value) { __SetText(1, value); }
  void Set____ServerPath(const CLBText &value) { __SetText(18, value); }
  // The value in force of TEMPDIRECTORY, as it stands (empty included).
  void Set____TempDirectory(const CLBText &value) { __SetText(30, value); }
  void SetServerInterfaceAddress(const CLBText &value) { __SetText(19, value); }

  int GetServerInterfacePort();
  CLBText GetServerPath();
  CLBText GetSharedServerPathForClient();
  bool ServerAddSettings(CXParams &params);
  bool ClientAcceptSettings(CXParams &params);

  // A bare file name (no separator) placed in the running program's folder.
  static CLBText __GetFileName(const CLBText &name);
  static const WCHAR *__GetText(ESettings scope);
  CLBText __TranslateMacros(const CLBText &text);
  static CLBText __FormatParameter(int command, int bufferSize);
  CLBText __GetString(int command);
  int __GetCommand(const CLBText &key) const;
  bool __IsMyType(int command, bool fromFile);
  bool __SetValue(int command, const CLBText &value, bool fromFile);
  bool __LoadConfigFile(const CLBText &name);
  bool __ParseConfigFile(const CLBText &text);
  CLBText __CreateParametersToClient();
  void __UseParametersFromServer(const CLBText &text);

  static CXSettings *ms_pSettings;

 private:
  struct Value {
    int64_t m_i64Number = 0;
    CLBText m_sText;
  };
  static bool __IsText(int row);
  void __SetText(int row, const CLBText &value);
  int64_t __Number(int row);
  CLBText __Text(int row);

  CXX *m_pRoot = nullptr;
  int m_nType = 0;
  bool m_bLoaded = false;
  CLBText m_sTempPath, m_sRootPath, m_sExePath;
  Value m_aCurrent[mc_nRows];
  Value m_aDefault[mc_nRows];
  // Guards the values: setters and the server transfer run beside readers. It is the last lock a
  // thread takes: nothing that takes another lock runs under it, so a changed size limit reaches the
  // nodes' filters once the outermost holder lets it go.
  std::recursive_mutex m_xMutex;
  class CLock {
   public:
    explicit CLock(CXSettings &settings);
    ~CLock();
    CLock(const CLock &) = delete;
    CLock &operator=(const CLock &) = delete;

   private:
    CXSettings &m_xSettings;
  };
  int m_nLockDepth = 0;
  bool m_bLimitsChanged = false;
  // Files being loaded, innermost last (a file may not load itself).
  std::vector<CLBText> m_vLoading;
};
