/*
 * Provides what the server and client sides share: log output, the folders of both stores, the
 * names of archive and list files, the connect list and the fatal exit. The Logger variants meet
 * in Route, which serves an observer first and then the trace according to the level. Store paths
 * start from GetBasePath___, which finds a base folder on first use and keeps it under
 * m_xPathMutex; the archive, list and record names are built on top of it. SetCommonDevice has to
 * run before the client's base path is first asked for, because the kept path contains its two
 * folder names.
 */
#include "issynccommon.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cstring>
#include <cwctype>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "lbconvert.h"
#include "tracer.h"
#include "xconfigitem.h"
#include "xkeyhash.h"
#include "xpack.h"
#include "xsettings.h"
#include "xstorepathstore.h"
#include "xversion.h"
#include "xx.h"

// Empty until the first GetLogPath call, which fills it once for the whole process.
CLBText CISSyncCommon::ms_sLogPath;

namespace {
std::atomic<CISSyncCommon::LogObserver> g_pfnLogObserver{nullptr};

// _Exit runs no atexit handlers or static destructors and need not flush stdio, so the open
// streams are flushed by hand first.
[[noreturn]] void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}
// Never null: SetExitFunction puts ExitProcess in place of a null pointer, so the fatal exit can
// call it untested.
std::atomic<CISSyncCommon::ExitFunction> g_pfnExit{&ExitProcess};

const char kNoContext[] = "?";
const char kBlanks[] = "  ";
const char kServer[] = "s ";
const char kClient[] = "c ";
const char kBoth[] = "x ";
const UTF8 kNoGuid[] = "{\?\?\?\?\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?\?\?\?\?\?\?\?\?}";

// The terminator is written first, so a null format gives an empty line. Text that is too long is
// cut: a buffer of 4096 holds at most 4095 bytes and the final zero.
void FormatV(char* out, size_t size, const char* format, va_list args) {
  out[0] = 0;
  if (format) vsnprintf(out, size, format, args);
}

// A wide line as UTF-8 text.
void FormatWideV(char* out, int size, const WCHAR* format, va_list args) {
  out[0] = 0;
  if (!format) return;
  WCHAR wide[4096];
  // Unlike vsnprintf, vswprintf returns a negative value when the text does not fit. The zero in
  // the last place ends the cut line, which is then converted like any other.
  if (vswprintf(wide, sizeof wide / sizeof wide[0], format, args) < 0) wide[4095] = 0;
  if (LBWcharToUTF8(out, size, wide) <= 0) out[0] = 0;
}

void TraceLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(eTracerAlways, format, args);
  va_end(args);
}

// The observer gets the line before the level is tested, so it also sees lines that the trace
// leaves out. At trace level 3, a line of level 4 passes __ShouldLog but has no file flag, and
// therefore reaches the observer only.
void Route(int level, const char* text) {
  if (CISSyncCommon::LogObserver fn = g_pfnLogObserver.load()) fn(level, text);
  if (!CISSyncCommon::__ShouldLog(level)) return;
  bool console = false, file = false, debugger = false, alert = false, any = false;
  CISSyncCommon::__GetTraceType(&console, &file, &debugger, &alert, &any, level);
  // The console line and the alert box have no output on this system.
  if (file) TraceLine("!%s", text);
}

// The hash ignores case, so two spellings of a name that differ only in case lead to the same
// folder.
CISGuidBase FolderGuid(const CLBText& text) {
  CISGuidBase guid;
  guid.CreateGuidFromHashedString_IgnoreCase(text);
  return guid;
}

CLBText GuidText(const CISGuidBase& guid) {
  // A GUID in braces takes 38 characters, 39 with the terminator, and so fits.
  char text[40] = {0};
  guid.GuidToString(text, int(sizeof text), CISGuidBase::EGuidFormat_Braces);
  return CLBText(reinterpret_cast<const UTF8*>(text));
}

void MakeFolder(const CLBText& folder) {
  if (!CISFastFileItem::FileExist(folder)) CISFastFileItem::MKDir_ST(folder, true);
}

#if !TRELVO_WINDOWS_FLAVOUR
// This user's own folder "trelvo-<uid>" in the shared folder: made with mode 0700, and taken only when
// it is a folder (no link) that this user owns; one open to others is closed to them. False with the
// cause otherwise.
bool OwnFolder(const CLBText& shared, CLBText& own, std::string& why) {
  own = shared;
  own.AppendPath(CLBText(reinterpret_cast<const UTF8*>(("trelvo-" + std::to_string(geteuid())).c_str())), false);
  // A null name becomes an empty path, for which mkdir fails with an error other than EEXIST, so
  // the folder is refused.
  const UTF8* name = own.BufferFileNameConst();
  const char* path = name ? reinterpret_cast<const char*>(name) : "";
  // EEXIST is the normal case after the first run. What is really there under that name is judged
  // by the checks on the opened folder.
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    why = std::strerror(errno);
    return false;
  }
  // O_DIRECTORY and O_NOFOLLOW make open fail on a file or a link. The checks that follow use the
  // descriptor and not the name, so they concern the very folder that was opened, even if the name
  // is given to something else meanwhile.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP || errno == ENOTDIR ? "not a folder (a link or a file)" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The first check that fails sets the cause, and an empty cause means accepted. Mode 0755 masked
  // with 077 leaves 055, so the folder is closed to 0700 and refused only if that fails; mode 0700
  // leaves 0 and is not touched.
  if (fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (st.st_uid != geteuid())
    why = "owned by another user";
  else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)
    why = "open to other users";
  close(fd);
  return why.empty();
}
#endif

// The folder that stands for TEMPDIRECTORY. Its default, the system's temporary folder, is shared by the
// users of the machine: the library's folders then lie in this user's own folder in it. False when that
// folder is refused (logged with the folder and the cause).
bool TempRoot(CXSettings* settings, CLBText& out) {
  out = settings->GetTempDirectory();
#if !TRELVO_WINDOWS_FLAVOUR
  // Only the default setting leads to the user's own folder; a folder set explicitly is used as it
  // is. An empty path returns true, which lets the caller tell an empty setting from a refused
  // folder, where the result is false.
  if (out.isEmpty() || !settings->__GetString(30).isEqualIcase(CLBText("%temp%"))) return true;
  const CLBText shared = out;
  std::string why;
  if (OwnFolder(shared, out, why)) return true;
  // The output still holds the refused path here. It is emptied after the log line so that no
  // caller builds on it.
  const UTF8* name = out.BufferFileNameConst();
  CISSyncCommon::LoggerStatic(0, "Staging folder %s refused: %s\n", name ? reinterpret_cast<const char*>(name) : "",
                              why.c_str());
  out = CLBText();
  return false;
#else
  return true;
#endif
}
}  // namespace

// With null the object uses the process-wide settings.
CISSyncCommon::CISSyncCommon(CXSettings* settings)
    : m_pSettings(settings ? CXPointer<CXSettings>(settings) : CXSettings::GetStaticSettingsPointer()) {}

CISSyncCommon::~CISSyncCommon() = default;

CXPointer<CISSyncCommon> CISSyncCommon::NewObject(CXSettings* settings) {
  return CXPointer<CISSyncCommon>(new CISSyncCommon(settings));
}

CXSettings* CISSyncCommon::__Settings() const { return m_pSettings.get(); }

// ---- program mode --------------------------------------------------------------------

void CISSyncCommon::SetServerProgram_() {
  // exchange returns the earlier state, so a second call asserts. The prefix depends on the other
  // flag too: a program already marked as client gets "x " here, otherwise "s ".
  if (m_bServer.exchange(true)) IS_ASSERT();
  m_pszPrefix = m_bClient.load() ? kBoth : kServer;
}

void CISSyncCommon::SetClientProgram_() {
  if (m_bClient.exchange(true)) IS_ASSERT();
  m_pszPrefix = m_bServer.load() ? kBoth : kClient;
}

// Unlike the two setters above, this one can be called repeatedly and can switch the server flag
// off. The prefix then falls back to "c " if the client flag is set, or to "?" if neither is.
void CISSyncCommon::SetServerMode(bool server) {
  m_bServer = server;
  m_pszPrefix = server ? (m_bClient.load() ? kBoth : kServer) : (m_bClient.load() ? kClient : kNoContext);
}

// Sets the two folder names that end the client's own base path. Without hashing they are taken
// literally. With it they become GUID texts, and the port replaces word 3 of the server's GUID:
// one server name with ports 5000 and 5001 gives two folders.
void CISSyncCommon::SetCommonDevice(const CLBText& device, const CLBText& server, int port, bool hash) {
  if (!hash) {
    m_sDeviceFolder = device;
    m_sServerFolder = server;
    return;
  }
  m_sDeviceFolder = GuidText(FolderGuid(device));
  CISGuidBase serverGuid = FolderGuid(server);
  serverGuid.SetWord(3, uint32_t(port));
  m_sServerFolder = GuidText(serverGuid);
}

// ---- logging -------------------------------------------------------------------------

CISSyncCommon::LogObserver CISSyncCommon::SetLogObserver(LogObserver fn) { return g_pfnLogObserver.exchange(fn); }

// The levels are kinds of message and not a rising scale. At trace level 2, levels 0 to 3 and 6 to
// 9 pass while 4 and 5 do not; level 8 passes even at 0. Unknown levels are dropped.
bool CISSyncCommon::__ShouldLog(int level) {
  const int trace = CTracer::ms_nLogLevel;
  switch (level) {
    case 8: return true;
    case 0:
    case 1:
    case 2:
    case 9: return trace >= 1;
    case 3:
    case 6:
    case 7: return trace >= 2;
    case 4:
    case 5: return trace >= 3;
    default: return false;
  }
}

// Tells which outputs a level is meant for; a null pointer skips that answer. Level 3 goes to the
// file only, level 2 to console and file, level 8 to console, file and alert. Levels 4 to 7 have
// no output, so `any` is false.
void CISSyncCommon::__GetTraceType(bool* console, bool* file, bool* debugger, bool* alert, bool* any, int level) {
  const bool c = level == 0 || level == 2 || level == 8 || level == 9;
  const bool f = (level >= 0 && level <= 3) || level == 8 || level == 9;
  const bool a = level == 8 || level == 9;
  if (console) *console = c;
  if (file) *file = f;
  if (debugger) *debugger = false;
  if (alert) *alert = a;
  if (any) *any = c || f || a;
}

const char* CISSyncCommon::__GetServerClientLogFlag(int level) const {
  if (level == 0 || level == 3 || level == 9) return kBlanks;
  return m_pszPrefix.load();
}

void CISSyncCommon::LoggerStatic(const char* prefix, ELog level, const char* format, va_list args) {
  (void)prefix;
  char text[4096];
  FormatV(text, sizeof text, format, args);
  Route(level, text);
}

void CISSyncCommon::LoggerStatic(const char* prefix, ELog level, const WCHAR* format, va_list args) {
  (void)prefix;
  char text[8192];
  FormatWideV(text, int(sizeof text), format, args);
  Route(level, text);
}

void CISSyncCommon::LoggerStatic(ELog level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LoggerStatic(kNoContext, level, format, args);
  va_end(args);
}

// Reads a number from the environment. Unset and empty both give the default silently; a bad value
// gives it with a log line. For a range of 1 to 100, "50" is taken, while "0", "101" and "12x" are
// not.
long CISSyncCommon::NumberSetting(const char* name, long min, long max, long builtIn) {
  const char* v = getenv(name);
  if (v == nullptr || *v == 0) return builtIn;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise spoil a good value.
  errno = 0;
  const long n = strtol(v, &end, 10);
  if (*end != 0 || errno != 0 || n < min || n > max) {
    LoggerStatic(0, "Setting %s is not valid; the default is used\n", name);
    return builtIn;
  }
  return n;
}

void CISSyncCommon::LoggerStatic(ELog level, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  LoggerStatic(kNoContext, level, format, args);
  va_end(args);
}

void CISSyncCommon::Logger(ELog level, const char* format, va_list args) {
  LoggerStatic(__GetServerClientLogFlag(level), level, format, args);
}

void CISSyncCommon::Logger(ELog level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logger(level, format, args);
  va_end(args);
}

void CISSyncCommon::Logger(ELog level, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  LoggerStatic(__GetServerClientLogFlag(level), level, format, args);
  va_end(args);
}

// Goes straight to the trace, past the observer and the level test of Route. The finished text is
// passed as an argument for "%s", so percent signs in it are not read as a format again.
void CISSyncCommon::Tracer(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  FormatV(text, sizeof text, format, args);
  va_end(args);
  TraceLine("!%s", text);
}

void CISSyncCommon::Tracer(const WCHAR* format, ...) {
  if (!format) return;
  // Lines that begin with this mark, in upper or lower case, are dropped. The comparison stops at
  // the first difference or at the end of the format, so the count reaches 5 only on a full match:
  // "zzzz: x" is dropped, "ZZZ" stops at 3 and is traced.
  static const WCHAR kDrop[] = L"ZZZZ:";
  int i = 0;
  while (i < 5 && format[i] != 0 && std::towupper(wint_t(format[i])) == wint_t(kDrop[i])) ++i;
  if (i == 5) return;
  char text[8192];
  va_list args;
  va_start(args, format);
  FormatWideV(text, int(sizeof text), format, args);
  va_end(args);
  TraceLine("!%s", text);
}

CLBText CISSyncCommon::GetLogPath() {
  // Only the first caller reads the setting; the others wait for its result.
  static std::once_flag once;
  std::call_once(once, [] {
    CLBText path = CXSettings::GetStaticSettingsPointer()->GetLogFilePath();
    // With no path set, the folder above the current one is used. The choice is made once, so a
    // later change of the setting or of the current folder has no effect.
    if (path.isEmpty()) {
      path = CISFastFile::GetCurrentDirectory_ST();
      path.AppendPath(L"..", false);
    }
    MakeFolder(path);
    ms_sLogPath = path;
  });
  return ms_sLogPath;
}

// ---- folders -------------------------------------------------------------------------

CLBText CISSyncCommon::GetBasePath_Server(EStorage storage) {
  if (storage != EStorage_Server) IS_ASSERT();
  return GetBasePath___(storage, nullptr);
}

CLBText CISSyncCommon::GetBasePath_Client(EStorage storage, bool* sharesServerPath) {
  if (storage != EStorage_Client) IS_ASSERT();
  return GetBasePath___(storage, sharesServerPath);
}

// Each store's path is worked out under the lock on first use and then returned from the member,
// so later changes to the settings are not seen. An empty result is not kept, and the next call
// tries again.
CLBText CISSyncCommon::GetBasePath___(EStorage storage, bool* sharesServerPath) {
  CXSettings* settings = __Settings();
  std::lock_guard<std::mutex> lock(m_xPathMutex);
  if (storage == EStorage_Server) {
    if (m_sServerBase.isEmpty()) {
      CLBText path = settings->GetServerPath();
      if (path.isEmpty()) {
        IS_ASSERT();
        return path;
      }
      MakeFolder(path);
      m_sServerBase = path;
    }
    return m_sServerBase;
  }
  if (m_sClientBase.isEmpty()) {
    settings->__LoadDefault();
    bool done = false;
    // The shared folder is used only if it is set and already exists; it is not created here.
    // Otherwise the cause is logged and the client's own folder below is taken instead.
    if (settings->GetUseSharedServerPath() != 0) {
      CLBText shared = settings->GetSharedServerPathForClient();
      if (shared.isEmpty()) {
        LoggerStatic(0, "SharedServerPathForClient does not contain any path. Using default path\n");
        IS_ASSERT();
      } else if (!CISFastFileItem::FileExist(shared)) {
        LoggerStatic(0, "SharedServerPathForClient does not exist. Using default path\n");
        IS_ASSERT();
      } else {
        m_bSharesServerPath = true;
        LoggerStatic(0, "Client shares server storage path\n");
        m_sClientBase = shared;
        done = true;
      }
    }
    if (!done) {
      CLBText path;
      const bool usable = TempRoot(settings, path);
      if (path.isEmpty()) {
        // A folder refused is logged with its cause; an empty setting is the caller's fault.
        if (usable) IS_ASSERT();
        if (sharesServerPath) *sharesServerPath = m_bSharesServerPath.load();
        return path;
      }
      // The folder is the temporary root, then TrelvoClient, the device folder and the server
      // folder. Different servers thus keep separate stores on one device, as long as their folder
      // names differ.
      path.AppendPath(L"TrelvoClient", false);
      path.AppendPath(m_sDeviceFolder, false);
      path.AppendPath(m_sServerFolder, false);
      MakeFolder(path);
      m_sClientBase = path;
    }
  }
  if (sharesServerPath) *sharesServerPath = m_bSharesServerPath.load();
  return m_sClientBase;
}

// The sharing flag is settled while the client's base path is worked out, so that is done first
// when no path is known yet. The lock must be released before the call, because GetBasePath___
// takes the same mutex, which is not recursive.
bool CISSyncCommon::GetUseSharedServerPath() {
  bool known;
  {
    std::lock_guard<std::mutex> lock(m_xPathMutex);
    known = !m_sServerBase.isEmpty() || !m_sClientBase.isEmpty();
  }
  if (!known) GetBasePath___(EStorage_Client, nullptr);
  return m_bSharesServerPath.load();
}

namespace {
// The record tables lie directly in the server's base folder. The path is the server's whatever
// storage is passed; another value only asserts.
CLBText RecordName(CISSyncCommon& common, EStorage storage, const WCHAR* name) {
  if (storage != EStorage_Server) IS_ASSERT();
  CLBText path = common.GetBasePath___(EStorage_Server, nullptr);
  path.AppendPath(name, false);
  return path;
}
}  // namespace

// The hint flag changes only the last letter of the name: Table__XACH.BIN instead of
// Table__XAC_.BIN. The three methods below work the same way.
CLBText CISSyncCommon::GetXAccountFilename(EStorage storage, bool hint) {
  return RecordName(*this, storage, hint ? L"Table__XACH.BIN" : L"Table__XAC_.BIN");
}

CLBText CISSyncCommon::GetXGroupFilename(EStorage storage, bool hint) {
  return RecordName(*this, storage, hint ? L"Table__XGRH.BIN" : L"Table__XGR_.BIN");
}

CLBText CISSyncCommon::GetXPCFilename(EStorage storage, bool hint) {
  return RecordName(*this, storage, hint ? L"Table__XPCH.BIN" : L"Table__XPC_.BIN");
}

CLBText CISSyncCommon::GetXGPCFilename(EStorage storage, bool hint) {
  return RecordName(*this, storage, hint ? L"Table__XGPH.BIN" : L"Table__XGP_.BIN");
}

// The empty device GUID makes the name come out without a device part, which marks the list of the
// whole share.
bool CISSyncCommon::CreateNodeLibName_Summ(CLBText& out, const CISGuidBase& account, const CISGuidBase& share,
                                           const CXKeyHash& hash, EStorage storage) {
  return CreateNodeLibName_RAW(out, account, CISGuidBase(), share, hash, storage);
}

bool CISSyncCommon::CreateNodeLibName_PC(CLBText& out, const CISGuidBase& account, const CISGuidBase& device,
                                         const CISGuidBase& share, const CXKeyHash& hash, EStorage storage) {
  // The share-wide list is made by CreateNodeLibName_Summ.
  if (device.IsEmpty()) IS_ASSERT();
  return CreateNodeLibName_RAW(out, account, device, share, hash, storage);
}

// Builds the name from account, device, share, seven characters of the key hash and a fixed
// ending, joined by underscores. An empty device drops its part altogether, while a wildcard
// device appears as question marks, so the two never give the same name. Invalid GUIDs assert but
// do not stop the method.
bool CISSyncCommon::CreateNodeLibName_RAW(CLBText& out, const CISGuidBase& account, const CISGuidBase& device,
                                          const CISGuidBase& share, const CXKeyHash& hash, EStorage storage) {
  if (storage != EStorage_Server) IS_ASSERT();
  if (!device.IsEmpty() && !device.IsValidGuid() && !device.IsWildcardGuid()) IS_ASSERT();
  if (!share.IsValidGuid()) IS_ASSERT();
  out = GetBasePath___(storage, nullptr);
  if (storage == EStorage_Server) {
    if (!account.IsValidGuid()) IS_ASSERT();
    out.AppendPath(L"Lists", false);
    out.AppendPathTree(account, 3);
    // Existence is tested again after a failed creation, because another thread or process may
    // have made the folder in between. Only a folder that is still absent is a failure.
    if (!CISFastFileItem::FileExist(out) && CISFastFileItem::MKDir_ST(out, true) != 0 &&
        !CISFastFileItem::FileExist(out))
      return false;
  }
  CLBText name;
  if (account.IsEmpty()) {
    IS_ASSERT();
    name = kNoGuid;
  } else {
    name = GuidText(account);
  }
  name.append("_");
  if (device.IsWildcardGuid()) {
    name.append(kNoGuid);
    name.append("_");
  } else if (!device.IsEmpty()) {
    name.append(GuidText(device));
    name.append("_");
  }
  if (share.IsEmpty())
    name.append(kNoGuid);
  else
    name.append(GuidText(share));
  name.append("_");
  CXPack pack;
  // The value is packed as a signed number: 32 bits all set give -1 and not 4294967295. The text
  // is part of the file name, so a change here would make existing lists impossible to find.
  const long long low = static_cast<int32_t>(hash.GetShortValue());
  char seven[8] = {0};
  // Exactly seven characters are copied; the eighth byte stays 0 and ends the text.
  std::memcpy(seven, pack.ToString(low), 7);
  name.append(seven);
  name.append("_SYNCP2__.BIN");
  out.AppendPath(name, false);
  return true;
}

bool CISSyncCommon::GetArchiveBasePath(CLBText& out, EStoreType kind, EStorage storage, bool* sharesServerPath) {
  if (storage == EStorage_Server) {
    if (sharesServerPath) IS_ASSERT();
    out = GetBasePath___(storage, nullptr);
    return true;
  }
  if (!sharesServerPath) IS_ASSERT();
  bool shares = false;
  // Asked for through a local variable, because the result is needed below even if the caller
  // passed null.
  out = GetBasePath___(storage, &shares);
  if (sharesServerPath) *sharesServerPath = shares;
  // No client store: no archive folder either, rather than one relative to the working folder.
  if (out.isEmpty()) return false;
  // A client that shares the server's store uses its base folder unchanged. Only a store of its
  // own is divided into folders by kind.
  if (shares) return true;
  switch (kind) {
    case EStoreType_Upload: out.AppendPath(L"UPLOAD", false); return true;
    case EStoreType_Download: out.AppendPath(L"DOWNLOAD", false); return true;
    case EStoreType_Local:
      IS_ASSERT();
      out.AppendPath(L"LOCAL", false);
      return true;
    default: IS_ASSERT(); return false;
  }
}

bool CISSyncCommon::CreateArchiveFileNameClient(CLBText& out, const CXStorepathStoreItem* item,
                                                const CISHashAndSize& hash, EStoreType kind, bool* sharesServerPath) {
  return CreateArchiveFileName(out, item, hash, kind, EStorage_Client, sharesServerPath);
}

bool CISSyncCommon::CreateArchiveFileNameServer(CLBText& out, const CXStorepathStoreItem* item,
                                                const CISHashAndSize& hash, EStoreType kind) {
  return CreateArchiveFileName(out, item, hash, kind, EStorage_Server, nullptr);
}

// The path is the archive base, the store path's GUID, folders taken from the hash, and the full
// file name. The folders are created on the way, but the file itself is neither made nor looked
// for.
bool CISSyncCommon::CreateArchiveFileName(CLBText& out, const CXStorepathStoreItem* item, const CISHashAndSize& hash,
                                          EStoreType kind, EStorage storage, bool* sharesServerPath) {
  if ((storage == EStorage_Server) != (sharesServerPath == nullptr)) IS_ASSERT();
  const bool itemOk = CXStorepathStoreItem::IsKeyhashAndGuidValid(item);
  const bool hashOk = hash.IsValid();
  if (!itemOk || !hashOk) {
    LoggerStatic(0, "KeyHashAndGuidValid = %d, xHashIsValid = %d\n", itemOk ? 1 : 0, hashOk ? 1 : 0);
    IS_ASSERT();
    return false;
  }
  bool shares = false;
  if (!GetArchiveBasePath(out, kind, storage, storage == EStorage_Server ? nullptr : &shares)) {
    // A refused client store is logged where it is refused.
    if (!out.isEmpty()) IS_ASSERT();
    return false;
  }
  if (sharesServerPath) *sharesServerPath = shares;
  out.AppendPath(item->GetStorepathGuid(), false);
  // The server's store has two folder levels below the GUID. A client sharing that store must use
  // the same depth, or the two would look for one file in different places. A client's own store
  // uses one level for uploads and none for downloads.
  int depth = 2;
  if (storage != EStorage_Server && !shares) depth = kind == EStoreType_Download ? 0 : 1;
  char folder[16] = {0};
  if (depth > 0) {
    hash.GetFileName_(CXKeyHash(0), folder, depth, 0, int(sizeof folder));
    // The folder part ends in a separator, which the path join drops.
    out.AppendPath(reinterpret_cast<const UTF8*>(folder), false);
  }
  MakeFolder(out);
  CLBText name;
  hash.GetFullFileName(item->GetKeyHash(), name, 0);
  out.AppendPath(name, false);
  return true;
}

// Only kind 0 is supported; any other asserts and returns false with an empty path. A refused root
// also returns false, already logged by TempRoot.
bool CISSyncCommon::GetTempDirectoryFromOS(CLBText& out, int kind) {
  if (kind != 0) {
    IS_ASSERT();
    out = CLBText();
    return false;
  }
  if (!TempRoot(CXSettings::GetStaticSettingsPointer().get(), out)) return false;
  out.AppendPath(L"TrelvoTemp", false);
  MakeFolder(out);
  return true;
}

// ---- connect list --------------------------------------------------------------------

void CISSyncCommon::__SetPath(const CLBText& text, std::vector<CXPointer<CXConfigItem>>& list) {
  int index = 0;
  CLBText word = text.DecodeParameter(' ', index);
  CXPointer<CXConfigItem> item = CXConfigItem::GetItem(word, 0);
  if (!item) {
    IS_ASSERT();
    return;
  }
  const CLBText folder(reinterpret_cast<const UTF8*>(item->GetFolderPath()));
  const CLBText ip(reinterpret_cast<const UTF8*>(item->IsFolderItem() ? "" : item->GetIPAddressNumber()));
  for (const auto& other : list) {
    const CLBText otherFolder(reinterpret_cast<const UTF8*>(other->GetFolderPath()));
    if (!folder.isEmpty() && !otherFolder.isEmpty() && !folder.isEqualIcase(otherFolder)) continue;
    if (!item->IsAddressItem() || ip.isEmpty()) return;
    const CLBText otherIp(reinterpret_cast<const UTF8*>(other->IsFolderItem() ? "" : other->GetIPAddressNumber()));
    if (ip.isEqualIcase(otherIp) && item->GetPortNumber() == other->GetPortNumber()) return;
  }
  list.push_back(item);
}

void CISSyncCommon::SetPath(const CLBText& text) { __SetPath(text, m_aConnect); }

// Gives an answer only when the list holds exactly one entry. A folder comes first, then the
// address number, then the address name; an empty list, several entries or a blank entry assert
// and return an empty text.
CLBText CISSyncCommon::GetConnectIPAddress() {
  if (m_aConnect.size() == 1) {
    const CXConfigItem* item = m_aConnect[0].get();
    if (item->IsFolderItem()) return CLBText(reinterpret_cast<const UTF8*>(item->GetFolderPath()));
    if (item->GetIPAddressNumber()[0]) return CLBText(reinterpret_cast<const UTF8*>(item->GetIPAddressNumber()));
    if (item->GetIPAddressName()[0]) return CLBText(reinterpret_cast<const UTF8*>(item->GetIPAddressName()));
  }
  IS_ASSERT();
  return CLBText();
}

// Asks for the name alone, without falling back to the number. A folder entry has none, so it
// asserts and gives an empty text.
CLBText CISSyncCommon::GetConnectIPAddressName() {
  if (m_aConnect.size() != 1) {
    IS_ASSERT();
    return CLBText();
  }
  const char* name = m_aConnect[0]->IsFolderItem() ? "" : m_aConnect[0]->GetIPAddressName();
  if (!name[0]) IS_ASSERT();
  return CLBText(reinterpret_cast<const UTF8*>(name));
}

// ---- other ---------------------------------------------------------------------------

const WCHAR* CISSyncCommon::GetSyncTypeText(ESyncType type) {
  switch (type) {
    case ESyncType_NotUsed: return L"Not Used";
    case ESyncType_NewChanged: return L"Sync New/Changed Sync";
    case ESyncType_Full: return L"Full Sync";
    case ESyncType_Broadcast: return L"Broadcast Sync";
    case ESyncType_Backup: return L"Backup";
    case ESyncType_MaxVal: return L"<MaxVal Sync Type>";
    default: IS_ASSERT(); return L"<unknown Sync Type>";
  }
}

// Null brings back the built-in exit. The earlier function is returned, so it can be restored.
CISSyncCommon::ExitFunction CISSyncCommon::SetExitFunction(ExitFunction fn) {
  return g_pfnExit.exchange(fn ? fn : &ExitProcess);
}

void CISSyncCommon::TerminateProgramWithMessage(const WCHAR* message) {
  char text[8192] = {0};
  if (message && LBWcharToUTF8(text, int(sizeof text), message) <= 0) text[0] = 0;
  LoggerStatic(0, "****** FATAL ERROR OCCURRED   - Trelvo version  %d.%d  -  Built %s\n", CXVersion::GetMajorVersion(),
               CXVersion::GetMinorVersion(), CXVersion::GetBuildDate());
  LoggerStatic(0, "****** %s\n", text);
  IS_ASSERT();
  // The trace is flushed before the exit, since nothing after it would write out pending lines.
  CTracer::__TracerFlush();
  // A function set from outside may return, so ExitProcess follows and the program ends in any
  // case. On a POSIX system the parent sees only the low 8 bits of the code: 9999 arrives as 15.
  g_pfnExit.load()(9999);
  ExitProcess(9999);
}

void CISSyncCommon::TerminateProgramWithMessage(const char* message) {
  // Null becomes an empty text. The object has to live until the wide version is called, as the
  // converted buffer is obtained from it.
  CLBText text(reinterpret_cast<const UTF8*>(message ? message : ""));
  TerminateProgramWithMessage(text.BufferWideConst());
}
