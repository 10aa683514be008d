/*
 * Keeps the settings as numbered rows, each with a default and a current value, held as text or as
 * a number. SetType fixes the client or server role and starts the load, which runs from the
 * registry row to a config file; its lines return through SetParameterValue, are filtered by scope
 * and stored by __SetValue. Getters read the rows and expand path macros in texts. A server packs
 * its Common rows into parameters, and a client accepts those rows and no others. CLock guards the
 * values and nests, because these calls re-enter each other.
 */
#include "xsettings.h"

#if TRELVO_WINDOWS_FLAVOUR
// Before the library's own Win32 names.
#include "xregistry.h"
#include "xtimer.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

#include "defines.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "lbupper.h"
#include "macfs.h"
#include "misclib/tracer.h"
#include "xparams.h"
#include "xx.h"

namespace {
// One day in units of 100 nanoseconds: 86,400 seconds times 10,000,000. An invite timeout of 7 is
// stored as 6,048,000,000,000.
constexpr uint64_t kDay = 864000000000ULL;
}

// The template's default paths in the form of the system they run on.
#if TRELVO_WINDOWS_FLAVOUR
#define TRELVO_PATH_SEPARATOR L"\\"
#else
#define TRELVO_PATH_SEPARATOR L"/"
#endif

// A row's position is its number, and Is64, IsPath, __IsText and the getters name rows by that
// number, so moving or inserting a row means changing them all. The multiplier turns the written
// value into the stored one: 5120 in row 4 becomes 5120 * 1024 = 5,242,880. The closing row has no
// key and ends the search in __GetCommand.
const _S_XSETT avSettingsTable[ECommandType_Count + 1] = {
    {ESettings_Client, 0, L"FORCEDADDRESS", L"0", 0, L"The server address is forced regardless of values set in call"},
    {ESettings_Client, 1, L"HOSTADRESS", L"server.trelvo.example", 0,
     L"Trelvo server to connect to (e.g server.trelvo.example)"},
    {ESettings_Client, 2, L"PROXY", L"NO", 0,
     L"NO=not using, AUTO/empty=auto detect, otherwise format 'adress' or 'adress:port'"},
    {ESettings_Client, 3, L"CONNECTIONLOG", L"1", 0, L"0=no connectionlog, 1=connection log"},
    {ESettings_Client, 4, L"SMALLFILESIZELIMIT", L"5120", 1024,
     L"Small file size limit in KB (default 5120 KB = 5 MB)"},
    {ESettings_Client, 5, L"MEDIUMFILESIZELIMIT", L"122880", 1024,
     L"Medium file size limit in KB (default 122880 KB = 120 MB)"},
    {ESettings_Client, 6, L"USESHAREDSERVERPATH", L"0", 0, L"Use specific server path for downloading/uploading files"},
    {ESettings_Client, 7, L"SHAREDSERVERPATHFORCLIENT", L"", 0,
     L"Specific server path to use for downloading/uploading files files"},
    {ESettings_Client, 8, L"OVERRIDEASSLAVE", L"0", 0,
     L"Override sync sync properties for this client so it always acts as a slave"},
    {ESettings_Client, 9, L"DEFAULTRULES", L"", 0,
     L"Sets default rules loaded before other rules (\"rule1;rule2;...;lastrule\""},
    {ESettings_Server, 10, L"DENYBROWSERMESSAGE", L"This is the entry point for Trelvo devices.", 0,
     L"Message if browser is connected to the server"},
    {ESettings_Server, 11, L"HOSTPORT", L"11234", 0, L"Port the trelvo server is listening on"},
    {ESettings_Server, 12, L"SERVERDEFAULTTHREADS", L"0", 0,
     L"The default allocated server threads to handle synchronization with clients (0..100)"},
    {ESettings_Server, 13, L"SERVERMAXTHREADS", L"10", 0,
     L"The maximum allocated server threads to handle synchronization with clients (3..2000)"},
    {ESettings_Server, 14, L"INVITEDEFAULTATTEMPTS", L"5", 0,
     L"The default attempts a user have on an invite before it is withdrawn"},
    {ESettings_Server, 15, L"INVITEMAXATTEMPTS", L"100", 0,
     L"The maximum value for attempts that a user may have on an invite before it is withdrawn"},
    {ESettings_Server, 16, L"INVITEDEFAULTTIMEOUT", L"7", kDay,
     L"The default attempt timeout in days a user have on an invite before it is withdrawn"},
    {ESettings_Server, 17, L"INVITEMAXTIMEOUT", L"31", kDay,
     L"The maximum timeout a user may have on an invite before it is withdrawn"},
    {ESettings_Server, 18, L"SERVERPATH", L"%root%" TRELVO_PATH_SEPARATOR L"Trelvo", 0,
     L"The path where server files should be placed. Pathname is a fully specified pathname or relative to the "
     L"executable."},
    {ESettings_Server, 19, L"SERVERINTERFACEADRESS", L"localhost", 0, L"Interface to use for listening to connections"},
    {ESettings_Server, 20, L"SERVERINTERFACEPORT", L"11234", 0, L"Port to listen for connections"},
    {ESettings_Server, 21, L"QUELMDEBUGENABLE", L"0", 0,
     L"Enable debugging of filelists by storing listkeys on server disk"},
    {ESettings_Server, 22, L"CREATELISTVERSIONFILES", L"1", 0,
     L"Create version files to use for viewing historic file versions in shares"},
    {ESettings_Common, 23, L"SYNCLIMITSIZEMAX", L"20480", 1048576, L"Maximum filesize to sync in MegaBytes"},
    {ESettings_Common, 24, L"SYNCLIMITSIZEMIN", L"0", 0,
     L"Minimum size to sync in Bytes. 0 = Sync even empty files (files with a filesize of 0)"},
    {ESettings_Local, 25, L"LOADCONFIGREGISTRY", L"", 0,
     L"Any value = Loads config file using registry value 'SOFTWARE\\Quelm\\Trelvo'."},
    {ESettings_Local, 26, L"LOADCONFIGFILE", L"config.txt", 0,
     L"Loads a config file. Filename is a fully specified filename or relative to the executable."},
    {ESettings_Local, 27, L"LISTCURRENTSETTINGS", L"Current.txt", 0,
     L"List the current settings. Filename is a fully specified filename or relative to the executable."},
    {ESettings_Local, 28, L"LISTDEFAULTSETTINGS", L"Default.txt", 0,
     L"List the default settings. Filename is a fully specified filename or relative to the executable."},
    {ESettings_Local, 29, L"LOGFILEPATH", L"%exepath%" TRELVO_PATH_SEPARATOR L"..", 0,
     L"The path where log files should be placed. Pathname is a fully specified pathname or relative to the "
     L"executable."},
    {ESettings_Local, 30, L"TEMPDIRECTORY", L"%temp%", 0,
     L"The path where temporary files should be stored. Pathname is a fully specified pathname or relative to the "
     L"executable. %temp% = OS default."},
#if TRELVO_WINDOWS_FLAVOUR
    {ESettings_Local, 31, L"TIMERLEVEL", L"0", 0, L"Time measuring the code 0=No, 1=Summary, 2=Details."},
    {ESettings_Local, 32, L"FLUSHLEVEL", L"0", 0,
     L"Flush level. 0=build-default, 1=none, 2=more, 3=even more(used for build-default), 4=All."},
#endif
    {ESettings(0), ECommandType_Count, nullptr, nullptr, 0, nullptr},
};

namespace {
// The first settings object to be constructed, until it is destroyed. This is a plain pointer that
// holds no reference of its own.
std::atomic<CXSettings *> g_pStatic{nullptr};

// Reads decimal digits up to the first other character, so "12abc" gives 12 and a text without a
// leading number gives 0.
int64_t ParseNumber(const CLBText &t) { return int64_t(wcstoll(t.BufferWideConst(), nullptr, 10)); }

// The rows that keep all 64 bits; other numbers are cut to 32. The default of row 23, 20480 *
// 1048576 = 21,474,836,480, would not fit into 32 bits.
bool Is64(int row) { return row == 16 || row == 17 || row == 23 || row == 24; }

// The rows that hold a folder.
bool IsPath(int row) { return row == 7 || row == 18 || row == 29 || row == 30; }

// The path with this system's separator alone: a backslash, which the library also takes as a separator,
// becomes '/'. The Windows build keeps what it is given.
CLBText SystemPath(const CLBText &path) {
#if TRELVO_WINDOWS_FLAVOUR
  return path;
#else
  const WCHAR *w = path.BufferWideConst();
  if (w == nullptr || wcschr(w, L'\\') == nullptr) return path;
  std::wstring s(w);
  std::replace(s.begin(), s.end(), L'\\', L'/');
  return CLBText(s.c_str());
#endif
}

CLBText Utf8Line(const std::wstring &w) { return CLBText(w.c_str()); }

// Calls each(line) for every line of text, in order, the empty ones too.
template <class Each>
void ForEachLine(const CLBText &text, Each each) {
  int index = 0;
  const int end = text.lengthWide();
  while (index < end) {
    const int before = index;
    CLBText line = text.DecodeLine(index);
    // DecodeLine moves index forward; if it ever did not, the loop would never end.
    if (index <= before) break;
    each(line);
  }
}
}  // namespace

CXSettings *CXSettings::ms_pSettings = nullptr;

// Tells which half of a Value a row uses. The constructor, __SetValue and __GetString all follow
// it, so a new text row must be listed here or its text would be parsed as a number.
bool CXSettings::__IsText(int row) {
  switch (row) {
    case 1:
    case 2:
    case 7:
    case 9:
    case 10:
    case 18:
    case 19:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30: return true;
    default: return false;
  }
}

// Fills current and default values from the table only; no config file is read until __LoadDefault
// runs.
CXSettings::CXSettings(bool) {
  for (int r = 0; r < mc_nRows; ++r) {
    const _S_XSETT &row = avSettingsTable[r];
    Value v;
    if (__IsText(r)) {
      v.m_sText = CLBText(row.m_pszDefault);
    } else {
      v.m_i64Number = ParseNumber(CLBText(row.m_pszDefault));
      if (row.m_u64Multiplier != 0) v.m_i64Number *= int64_t(row.m_u64Multiplier);
      if (!Is64(r)) v.m_i64Number = int32_t(v.m_i64Number);
    }
    m_aCurrent[r] = v;
    m_aDefault[r] = v;
  }
  CXSettings *none = nullptr;
  // Only an object that finds the slot empty becomes the shared one; later objects leave it alone.
  if (g_pStatic.compare_exchange_strong(none, this)) ms_pSettings = this;
}

CXSettings::~CXSettings() {
  CXSettings *me = this;
  // Clears the shared pointer only if it points to this object, so destroying another settings
  // object does not disturb it.
  if (g_pStatic.compare_exchange_strong(me, nullptr)) ms_pSettings = nullptr;
}

const char *CXSettings::GetObjectName() const { return "virtual const char *CXSettings::GetObjectName() const"; }

CXPointer<CXSettings> CXSettings::NewObject(bool unused) { return CXPointer<CXSettings>(new CXSettings(unused)); }

// Hands out the registered object or, when there is none, creates one with the server type 2 and
// loads it. The type must be set before the load, because it decides which lines of the config
// file count.
CXPointer<CXSettings> CXSettings::GetStaticSettingsPointer() {
  if (CXSettings *s = g_pStatic.load()) return CXPointer<CXSettings>(s);
  CXPointer<CXSettings> s = NewObject(false);
  s->m_nType = 2;
  s->__LoadDefault();
  return s;
}

// The depth is changed only while the mutex is held. The same thread may lock again, as when
// SetParameterValue calls __SetValue, so the mutex has to be recursive.
CXSettings::CLock::CLock(CXSettings &settings) : m_xSettings(settings) {
  m_xSettings.m_xMutex.lock();
  ++m_xSettings.m_nLockDepth;
}

// Only the outermost lock passes on a change of the size limits. The flag is cleared and the root
// copied under the mutex, but FilterUpdateMinMax is called after the unlock, so it does not run
// with the settings locked.
CXSettings::CLock::~CLock() {
  CXX *update = nullptr;
  if (--m_xSettings.m_nLockDepth == 0 && m_xSettings.m_bLimitsChanged) {
    m_xSettings.m_bLimitsChanged = false;
    update = m_xSettings.m_pRoot;
  }
  m_xSettings.m_xMutex.unlock();
  if (update != nullptr) update->GetShareNodeArray()->FilterUpdateMinMax();
}

// Storage 0 gives type 1, the client, and storage 1 gives type 2, the server. A later call must
// name the same type, and the load comes last because it filters lines by type.
void CXSettings::SetType(CXX *root, int storage) {
  {
    CLock g(*this);
    m_pRoot = root;
    int type = 2;
    if (storage == 0)
      type = 1;
    else if (storage != 1)
      IS_ASSERT();
    if (m_nType != 0 && m_nType != type) IS_ASSERT();
    m_nType = type;
  }
  __LoadDefault();
}

bool CXSettings::__LoadDefault() {
  {
    CLock g(*this);
    if (m_bLoaded) return true;
    // Set before the load and not after it: SetParameterValue asserts this flag for file lines,
    // and a getter called during the load would otherwise start it again.
    m_bLoaded = true;
  }
  // The line has no value, so the registry row keeps its default and the load goes on to the
  // config file.
  return SetParameterValue(CLBText("LOADCONFIGREGISTRY"), true);
}

// ---- lines ------------------------------------------------------------------------

int CXSettings::__GetCommand(const CLBText &key) const {
  // A key may be shortened to any beginning that fits exactly one row, in either case: "pro" finds
  // PROXY, while "INVITE" fits four rows and gives ECommandType_Count. For this reason no key may
  // be the beginning of another, or its full name would match twice.
  const WCHAR *k = key.BufferWideConst();
  const size_t n = wcslen(k);
  int found = ECommandType_Count;
  int matches = 0;
  for (int r = 0; avSettingsTable[r].m_eCommand != ECommandType_Count; ++r) {
    const WCHAR *rowKey = avSettingsTable[r].m_pszKey;
    // A shorter row key cannot match, and comparing it would read past its end.
    if (wcslen(rowKey) < n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = CLBUpper::UpperWChar(k[i]) == CLBUpper::UpperWChar(rowKey[i]);
    if (same) {
      found = avSettingsTable[r].m_eCommand;
      ++matches;
    }
  }
  return matches == 1 ? found : int(ECommandType_Count);
}

// Applies one "KEY=value" line. True also covers lines that are skipped on purpose; false means an
// empty or unknown key, or a value that __SetValue did not take.
bool CXSettings::SetParameterValue(const CLBText &line, bool fromFile) {
  CLock g(*this);
  if (fromFile && !m_bLoaded) IS_ASSERT();
  int index = 0;
  CLBText key = line.DecodeParameter('=', index);
  CLBText value = line.DecodeParameter(" \t#", index);
  key.TruncateLeadingEndingWhiteChars();
  value.TruncateLeadingEndingWhiteChars();
  if (key.isEmpty()) return false;
  const WCHAR first = key.BufferWideConst()[0];
  // Comment lines count as success, so the template rows, which all start with '#', leave the
  // values as they are.
  if (first == L'#' || first == L'/') return true;
  const int command = __GetCommand(key);
  if (command == ECommandType_Count) {
    IS_ASSERT();
    return false;
  }
  // A row of another scope is skipped without an error, which lets a client and a server read the
  // same config file.
  if (!__IsMyType(command, fromFile)) return true;
  return __SetValue(command, value, fromFile);
}

bool CXSettings::__IsMyType(int command, bool fromFile) {
  // Lets the load begin before SetType has run; with type 0 a file can then set only Local rows.
  if (m_nType == 0 && command == ECommandType_LoadConfigRegistry) return true;
  // Lines that do not come from a file pass whatever their scope; __UseParametersFromServer has
  // already limited them to Common rows.
  if (!fromFile) {
    if (m_nType == 0) IS_ASSERT();
    return true;
  }
  if (command < 0 || command >= mc_nRows) return false;
  switch (avSettingsTable[command].m_eScope) {
    case ESettings_Client: return m_nType == 1;
    case ESettings_Server: return m_nType == 2;
    case ESettings_Common: return false;  // only ever from the server
    case ESettings_Local: return true;
    default: IS_ASSERT(); return false;
  }
}

// Stores a value or carries out a command. The load and list rows act at once and return the
// result of their work; other rows go on to the storing part below.
bool CXSettings::__SetValue(int command, const CLBText &value, bool fromFile) {
  CLock g(*this);
  if (command < 0 || command >= mc_nRows) {
    IS_ASSERT();
    return false;
  }
  bool result;
  switch (command) {
    case ECommandType_LoadConfigRegistry:
      if (!value.isEmpty()) m_aCurrent[command].m_sText = value;
#if TRELVO_WINDOWS_FLAVOUR
      // With a value the registry names the file (and gets the default when it names none).
      if (!m_aCurrent[command].m_sText.isEmpty())
        return __SetValue(ECommandType_LoadConfigFile, RegistryConfigFile(__GetFileName(CLBText("config.txt"))), true);
#endif
      // No registry in this build: "config.txt" beside the program.
      return __SetValue(ECommandType_LoadConfigFile, __GetFileName(CLBText("config.txt")), true);
    case ECommandType_LoadConfigFile:
      if (!value.isEmpty()) m_aCurrent[command].m_sText = value;
      // A config file may name another one, which leads back here; the list of files being loaded
      // in __LoadConfigFile bounds that recursion.
      return __LoadConfigFile(m_aCurrent[command].m_sText);
    case ECommandType_ListCurrentSettings:
    case ECommandType_ListDefaultSettings: {
      if (!value.isEmpty()) m_aCurrent[command].m_sText = value;
      std::wstring all;
      for (int r = 0; r < mc_nRows; ++r) all += __FormatParameter(r, 2048).BufferWideConst();
      const CLBText text = Utf8Line(all);
      const CLBText name = __GetFileName(m_aCurrent[command].m_sText);
      CISFastFileItem file;
      return file.SaveFile(name, text.BufferUTF8Const(), text.lengthUTF8());
    }
    default: break;
  }
  // An empty value leaves the row as it was and is reported as false.
  if (value.isEmpty()) {
    result = false;
  } else if (__IsText(command)) {
    m_aCurrent[command].m_sText = value;
    result = true;
  } else {
    int64_t n = ParseNumber(value);
    const uint64_t mult = avSettingsTable[command].m_u64Multiplier;
    if (mult != 0) n = int64_t(uint64_t(n) * mult);  // wraps like the stored 64-bit field, never undefined
    // Outside the Is64 rows the product must fit into 32 bits: in row 4 the largest entry that
    // keeps its value is 2097151, since 2097152 * 1024 is already 2^31.
    m_aCurrent[command].m_i64Number = Is64(command) ? n : int64_t(int32_t(n));
    result = true;
  }
  // These rows are the sync size limits; the outermost CLock reports the change to the share nodes
  // once it has unlocked.
  if (command == 23 || command == 24) m_bLimitsChanged = true;
#if TRELVO_WINDOWS_FLAVOUR
  if (result && command == ECommandType_TimerLevel) CXTimer::SetLevel(int(m_aCurrent[command].m_i64Number));
#endif
  return result;
}

// ---- files ------------------------------------------------------------------------

CLBText CXSettings::__GetFileName(const CLBText &name) {
  // A name with a separator of either kind is used as it stands. A bare name goes into
  // TRELVO_CONFIG_DIR when that is set, otherwise beside the program, and stays bare if the
  // program's path cannot be found.
  const WCHAR *n = name.BufferWideConst();
  for (const WCHAR *p = n; *p; ++p)
    if (*p == L'/' || *p == L'\\') return name;
  // An installation folder of its own instead of the program's.
  if (const char *folder = getenv("TRELVO_CONFIG_DIR"); folder != nullptr && *folder != 0) {
    CLBText full(reinterpret_cast<const UTF8 *>(folder));
    full.AppendPath(name, false);
    return SystemPath(full);
  }
  WCHAR program[1024];
  const DWORD len = GetModuleFileNameW(0, program, 1024);
  // Zero means the call failed, and a length that fills the buffer means the path was cut off.
  if (len == 0 || len >= 1024) return name;
  // Cuts at the last backslash and looks for '/' only when there is no backslash at all.
  int cut = -1;
  for (int i = int(len) - 1; i >= 0 && cut < 0; --i)
    if (program[i] == L'\\') cut = i;
  for (int i = int(len) - 1; i >= 0 && cut < 0; --i)
    if (program[i] == L'/') cut = i;
  if (cut < 0) return name;
  program[cut] = 0;
  CLBText full(program);
  full.AppendPath(name, false);
  return SystemPath(full);
}

// Formats a row as a commented-out config line with its default as written in the table, before
// the multiplier: row 4 shows 5120. The leading '#' keeps the line without effect until someone
// removes it.
CLBText CXSettings::__FormatParameter(int command, int bufferSize) {
  const _S_XSETT &row = avSettingsTable[command];
  std::vector<WCHAR> buf(size_t(bufferSize), 0);
  swprintf(buf.data(), buf.size(), L"# %-25ls = %-20ls   # %ls: %ls\r\n", row.m_pszKey, row.m_pszDefault,
           __GetText(row.m_eScope), row.m_pszDescription);
  return CLBText(buf.data());
}

bool CXSettings::__LoadConfigFile(const CLBText &name) {
  std::wstring tmpl =
      L"# These are the default values. To change one of them - remove the leading # and set the desired value.\r\n"
      L"# The rest of a line following the # is treated as a comment.\r\n\r\n"
      L"# %root% and %temp% can be used for the OS specific root drive/directory and temp path.\r\n\r\n";
  for (int r = 0; r < mc_nRows; ++r) tmpl += __FormatParameter(r, 1024).BufferWideConst();
  const CLBText templ = Utf8Line(tmpl);
  const CLBText file = __GetFileName(name);
  // A file that is already being loaded, or too deep a chain, would never end.
  for (const CLBText &f : m_vLoading)
    if (f.isEqual(file)) {
      IS_ASSERT();
      return false;
    }
  // Bounds a chain of different files, which the comparison by name above would not stop.
  if (int(m_vLoading.size()) >= mc_nMaxConfigNesting) {
    IS_ASSERT();
    return false;
  }
  CLBText text;
  CISFastFile reader;
  reader.LoadFileContent(text, file, templ.BufferUTF8Const(), true);
  // Listed only while its lines are parsed: a file that names itself is caught, yet the same file
  // can be loaded again later.
  m_vLoading.push_back(file);
  const bool ok = __ParseConfigFile(text);
  m_vLoading.pop_back();
  return ok;
}

// A bad line does not stop the parsing; the lines after it are still applied and the result is
// false.
bool CXSettings::__ParseConfigFile(const CLBText &text) {
  bool ok = true;
  ForEachLine(text, [&](const CLBText &line) {
    if (!line.isEmpty() && !SetParameterValue(line, true)) ok = false;
  });
  return ok;
}

// ---- values -----------------------------------------------------------------------

const WCHAR *CXSettings::__GetText(ESettings scope) {
  switch (scope) {
    case ESettings_Client: return L"Client";
    case ESettings_Server: return L"Server";
    case ESettings_Common: return L"Common";
    case ESettings_Local: return L"Local";
    default: IS_ASSERT(); return L"?????";
  }
}

// Gives the value in the unit of the config file by dividing the multiplier out again:
// 6,048,000,000,000 in row 16 reads "7". The receiving side can therefore feed the text to
// __SetValue, which multiplies it once more.
CLBText CXSettings::__GetString(int command) {
  CLock g(*this);
  if (command < 0 || command >= mc_nRows) {
    IS_ASSERT();
    return CLBText("???");
  }
  if (__IsText(command)) return m_aCurrent[command].m_sText;
  const uint64_t mult = avSettingsTable[command].m_u64Multiplier;
  // The multiplier is cast to signed, because an unsigned division would turn a negative value
  // into a huge one.
  const long long v = mult != 0 ? (long long)(m_aCurrent[command].m_i64Number / int64_t(mult))
                                : (long long)m_aCurrent[command].m_i64Number;
  return CLBText(std::to_string(v).c_str());
}

// Stores the text with its macros unexpanded; __Text expands them at each reading. The row must be
// a text row.
void CXSettings::__SetText(int row, const CLBText &value) {
  CLock g(*this);
  if (!m_bLoaded) IS_ASSERT();
  m_aCurrent[row].m_sText = value;
}

// The first read triggers the load if nothing has done so yet; later calls to __LoadDefault return
// at once.
int64_t CXSettings::__Number(int row) {
  __LoadDefault();
  CLock g(*this);
  return m_aCurrent[row].m_i64Number;
}

// Copies the text under the lock and expands it afterwards; only folder rows also get their
// separators adjusted.
CLBText CXSettings::__Text(int row) {
  __LoadDefault();
  CLBText t;
  {
    CLock g(*this);
    t = m_aCurrent[row].m_sText;
  }
  return IsPath(row) ? SystemPath(__TranslateMacros(t)) : __TranslateMacros(t);
}

// Each entry of xsettings.def becomes a getter through these two macros, and its row number has to
// agree with the table.
#define XSETT_NUM(name, row, type) \
  type CXSettings::name() { return type(__Number(row)); }
#define XSETT_TEXT(name, row) \
  CLBText CXSettings::name() { return __Text(row); }
#include "xsettings.def"
#undef XSETT_NUM
#undef XSETT_TEXT

// Replaces %temp%, %root% and %exepath% in that order. Each folder is determined at its first use
// and then kept in a member, so a later change of the system's temp path goes unnoticed.
CLBText CXSettings::__TranslateMacros(const CLBText &text) {
  const WCHAR *w = text.BufferWideConst();
  if (wcschr(w, L'%') == nullptr) return text;
  CLock g(*this);
  CLBText out(text);
  if (wcsstr(out.BufferWideConst(), L"%temp%")) {
    if (m_sTempPath.isEmpty()) {
      WCHAR buf[2048];
      if (GetTempPathW(2048, buf) != 0)
        m_sTempPath = CLBText(buf);
      else
        IS_ASSERT();
    }
    out.replace(CLBText("%temp%"), m_sTempPath, 10);
  }
  if (wcsstr(out.BufferWideConst(), L"%root%")) {
    if (m_sRootPath.isEmpty()) m_sRootPath = CLBText("/tmp");
    out.replace(CLBText("%root%"), m_sRootPath, 10);
  }
  if (wcsstr(out.BufferWideConst(), L"%exepath%")) {
    if (m_sExePath.isEmpty()) {
      // %exepath% stands for Documents/Trelvo below the home directory, which is created here, and
      // not for the program's own folder. The default log path, one level up from it, is thus
      // Documents.
      CLBText p(reinterpret_cast<const UTF8 *>(__NSHomeDirectory()));
      p.AppendPath(L"Documents", false);
      p.AppendPath(L"Trelvo", false);
      CISFastFileItem::MKDir_ST(p, true);
      m_sExePath = p;
    }
    out.replace(CLBText("%exepath%"), m_sExePath, 10);
  }
  return out;
}

// Values 1 to 9 are not ports but offsets to the default port: 3 gives mc_nDefaultPort + 3, while
// 11234 is used as it is.
int CXSettings::GetServerInterfacePort() {
  if (!m_bLoaded) IS_ASSERT();
  const int v = int(__Number(20));
  return v >= 1 && v <= 9 ? mc_nDefaultPort + v : v;
}

// The same row 20 picks the store folder: 3 gives "Serv3" and an ordinary port gives "SERV", so
// servers numbered 1 to 9 keep separate stores.
CLBText CXSettings::GetServerPath() {
  if (!m_bLoaded) IS_ASSERT();
  CLBText path = __Text(18);
  const int n = int(__Number(20));
  const std::string part = n >= 1 && n <= 9 ? "Serv" + std::to_string(n) : std::string("SERV");
  path.AppendPath(reinterpret_cast<const UTF8 *>(part.c_str()), false);
  return SystemPath(path);
}

CLBText CXSettings::GetSharedServerPathForClient() {
  if (!m_bLoaded) IS_ASSERT();
  CLBText path = __Text(7);
  // An empty setting stays empty; appending would turn it into a relative path "SERV".
  if (!path.isEmpty()) path.AppendPath(L"SERV", false);
  return SystemPath(path);
}

// ---- server to client ----------------------------------------------------------------

CLBText CXSettings::__CreateParametersToClient() {
  // Writes one "KEY=value" line for each Common row in config units, by default
  // SYNCLIMITSIZEMAX=20480 and not the number of bytes.
  std::wstring all;
  for (int r = 0; r < mc_nRows; ++r) {
    if (avSettingsTable[r].m_eScope != ESettings_Common) continue;
    WCHAR buf[1024];
    swprintf(buf, 1024, L"%ls=%ls\n", avSettingsTable[r].m_pszKey, __GetString(r).BufferWideConst());
    all += buf;
  }
  return CLBText(all.c_str());
}

void CXSettings::__UseParametersFromServer(const CLBText &text) {
  ForEachLine(text, [&](const CLBText &line) {
    if (line.isEmpty()) {
      IS_ASSERT();
      return;
    }
    // A server imposes its Common rows only; anything else would let it
    // name files and folders on the client.
    int at = 0;
    CLBText key = line.DecodeParameter('=', at);
    key.TruncateLeadingEndingWhiteChars();
    // The key is resolved by the same prefix rule that SetParameterValue applies, so the row
    // checked here is the row that gets set.
    const int command = __GetCommand(key);
    if (command < 0 || command >= mc_nRows || avSettingsTable[command].m_eScope != ESettings_Common) {
      IS_ASSERT();
      return;
    }
    // Passed as not from a file, because __IsMyType skips Common rows that come from one. Each
    // line takes the lock by itself, so two changed limits cause two updates.
    if (!SetParameterValue(line, false)) IS_ASSERT();
  });
}

// Adds all Common rows as a single parameter. ClientAcceptSettings takes it out with one GetParam,
// so both sides must call at the same place in the parameter order.
bool CXSettings::ServerAddSettings(CXParams &params) {
  if (!m_bLoaded) IS_ASSERT();
  return params.AddParam(__CreateParametersToClient());
}

bool CXSettings::ClientAcceptSettings(CXParams &params) {
  if (!m_bLoaded) IS_ASSERT();
  CLBText text;
  if (!params.GetParam(text)) {
    IS_ASSERT();
    return false;
  }
  __UseParametersFromServer(text);
  return true;
}
