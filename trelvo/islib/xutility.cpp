/*
 * Opens a server store read-only and writes those files of one share that do not exist yet in a
 * target folder. CXUtility_Sync_Batch makes sure that the root context and node array exist, then
 * passes the share on to be found, its key registered and its file nodes walked one by one. The
 * objects made by __Initialize, and the list of registered keys, serve later calls on the same
 * object too. CXX::ms_nUtilityTVFFlags must be non-zero before construction, because the
 * constructor copies it and __Initialize tests the copy.
 */
#include "xutility.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "ishashandsize.h"
#include "issynccommon.h"
#include "tracer.h"
#include "xaeskeystore.h"
#include "xaccount.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xenums.h"
#include "xgroup.h"
#include "xkeyhash.h"
#include "xsettings.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"
#include "xstorepathstore.h"
#include "xx.h"

namespace {

constexpr int kRuleWidth = 51;
constexpr uint32_t kAttribMissing = 0xFFFFFFFFu;
// kAttribMissing has this bit set too, so the test for a missing path must come before the folder
// test. An attribute value of 0x11 counts as a folder, because 0x11 & 0x10 is not zero.
constexpr uint32_t kAttribFolder = 0x10u;

std::string Utf8(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s != nullptr ? reinterpret_cast<const char *>(s) : "";
}

// The report goes to standard output line by line, so that a caller reading it sees each line at once.
void Report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// The last component of a store file name, whichever separator it uses.
std::string LeafName(const CLBText &name) {
  const std::string s = Utf8(name);
  const size_t at = s.find_last_of("\\/");
  return at == std::string::npos ? s : s.substr(at + 1);
}

}  // namespace

CXUtility::CXUtility() : m_nUtilityFlags(CXX::ms_nUtilityTVFFlags), m_nReportMode(mc_nReportMissingOnly) {
  __Initialize();
}

CXUtility::~CXUtility() {
  // The node array was built on the raw root pointer, and the root on the common and settings
  // objects, so teardown runs opposite to creation.
  delete m_pNodeArray;
  m_pNodeArray = nullptr;
  for (C_AccShareKey &k : m_vKeys) k.m_xKey.Clear();
  m_pRoot = nullptr;
  m_pCommon = nullptr;
  m_pSettings = nullptr;
}

bool CXUtility::__Initialize() {
  if (m_nUtilityFlags == 0) {
    IS_ASSERT();
    return false;
  }
  m_pSettings = CXSettings::NewObject(true);
  m_pSettings->SetType(nullptr, 1);
  m_pCommon = CISSyncCommon::NewObject(m_pSettings.get());
  m_pCommon->SetServerProgram_();
  CTracer::ms_chProgram = 'U';
  CTracer::RenameLogfiles();
  // Only read from: the store may belong to a running server.
  m_pRoot.SetCreator(true);
  // The false is the writable flag: such a root opens the table files even when the compatibility
  // test fails. The null server leaves GetDllServer null.
  m_pRoot = CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, false);
  m_pSettings->SetType(m_pRoot.get(), 1);
  // Made last, so a non-null m_pNodeArray means that every step before it was done;
  // CXUtility_Sync_Batch relies on this.
  m_pNodeArray = new CXShareNodeArray(m_pRoot.get(), EStorage_Server);
  return true;
}

bool CXUtility::CXUtility_Sync_Batch(const CISGuidBase &account, const CISGuidBase &share, const unsigned char *key,
                                     const CLBText &folder) {
  if (m_pNodeArray == nullptr && !__Initialize()) return false;
  return __HandleOneShare(account, share, key, folder);
}

bool CXUtility::__HandleOneShare(const CISGuidBase &account, const CISGuidBase &share, const unsigned char *key,
                                 const CLBText &folder) {
  CXPointer<CXGroup> group = m_pRoot->GetGroupPointer(account, share, EAuto_Find, true, true);
  if (!group) {
    IS_ASSERT();
    return false;
  }
  bool known = false;
  // The first key given for an account and share stays in force; a different key in a later call
  // is ignored.
  for (const C_AccShareKey &k : m_vKeys)
    if (k.m_xAccount == account && k.m_xShare == share) known = true;
  if (!known && key != nullptr) {
    C_AccShareKey entry;
    entry.m_xAccount = account;
    entry.m_xShare = share;
    entry.m_xKey.SetKey_Raw(key, 32, false);
    m_pRoot->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), account, share, EKeyStoreType_Bit_Group,
                                    EKeyInfo_GroupKey, entry.m_xKey, CXKeyHash(CXKeyHash::eComputeFromKey));
    m_vKeys.push_back(entry);
    // Must come after AddKey_ and push_back, which still need the key.
    entry.m_xKey.Clear();
  }
  CXPointer<CXShareNode> node = m_pNodeArray->GetShareNode(nullptr, account, share, true, nullptr);
  if (!node) {
    IS_ASSERT();
    return true;
  }
  const std::string name = Utf8(group->GetName());
  const std::string rule(kRuleWidth, '-');
  Report("\n%s\n-------    %s\n%s\n", rule.c_str(), name.empty() ? "-" : name.c_str(), rule.c_str());
  std::vector<CXPointer<CXShareNodeFile>> files;
  node->CloneFileArray(files);
  // One file that is skipped or fails does not stop the others, and does not change the result.
  for (const CXPointer<CXShareNodeFile> &f : files) __HandleOneFile(f.get(), folder);
  return true;
}

bool CXUtility::__HandleOneFile(CXShareNodeFile *file, const CLBText &folder) {
  const CLBText rel = file->GetFileNameRel();
  if (rel.isEmpty()) return false;
  CXAESKeyStoreItem *keyItem = file->GetKeyStoreItem(true);
  if (!CXAESKeyStoreItem::IsKeyValid(keyItem)) return false;
  if (file->GetRestoreItem().IsValid()) return false;
  const CXShareNodeItem item = file->GetBackupItem();
  if (!item.IsValid() || item.IsDeleted() || item.m_uAttrib == kAttribMissing) return false;
  // A name that leads out of the folder is refused (and reported) here.
  CLBText full;
  if (!CISFastFile::JoinRelativeName(folder, rel, full)) return false;
  const std::string relText = Utf8(rel);

  const uint32_t local = CISFastFileItem::GetAttributes_ST(full);
  const bool missing = local == kAttribMissing;
  const bool localFolder = !missing && (local & kAttribFolder) != 0;
  CXStorepathStoreItem *pathItem = file->GetPathstoreItem();
  if (!CXStorepathStoreItem::IsKeyhashAndGuidValid(pathItem)) IS_ASSERT();

  if (item.IsDirectory()) {
    // A local file under a folder's name is left alone; a folder that exists already counts as
    // done.
    if (!missing && !localFolder) return false;
    if (missing) CISFastFileItem::MKDir_ST(full, true);
    return true;
  }
  if (localFolder) return false;

  // Zero-length content needs no archive: the empty file is created directly, provided the
  // recorded size agrees with the hash.
  if (item.m_xHash == CISHashAndSize::ms_xZeroSizedHash) {
    if (item.m_i64Size != 0) {
      Report("Empty file...: %s  ***  have filesize = %" PRId64 "\n", relText.c_str(), item.m_i64Size);
      return false;
    }
    if (!missing || !CISFastFile::CreateEmptyFile(full)) return false;
    item.StampTimesAndAttributes(full);
    Report("Share; Restored; %s\n", relText.c_str());
    return true;
  }
  if (item.m_i64Size == 0) {
    Report("Share; Error size = 0; %s\n", relText.c_str());
    return false;
  }
  CLBText archive;
  if (!m_pCommon->CreateArchiveFileNameServer(archive, pathItem, item.m_xHash, EStoreType_Local) || archive.isEmpty()) {
    Report("Cannot create archive filename.: %s\n", relText.c_str());
    return false;
  }
  const uint32_t stored = CISFastFileItem::GetAttributes_ST(archive);
  // An existing local file is neither compared nor overwritten, just skipped without a report, and
  // so is an item whose archive is absent.
  if (stored == kAttribMissing || (stored & kAttribFolder) != 0 || !missing) return false;

  // Decryption writes beside the target, for example to a.txt.$$$ for a.txt, so a partial result
  // does not appear under the real name.
  CLBText temporary(full);
  temporary += CLBText(".$$$");
  CXEncFile enc;
  enc.SetKey_(keyItem);
  if (!enc.DecryptFile(temporary, archive)) {
    enc.ClearKey_();
    Report("**** File decryption failed (err %d - %d)  %s - %s\n", int(enc.GetFileStat()), int(enc.GetLastError()),
           LeafName(archive).c_str(), relText.c_str());
    return false;
  }
  // Stamped before the rename, so the file shows up under its final name with its times already
  // set.
  item.StampTimesAndAttributes(temporary);
  enc.ClearKey_();
  // A file that appeared meanwhile under the name is the user's: it stays, and the restored copy goes.
  if (CISFastFileItem::GetAttributes_ST(full) != kAttribMissing || CISFastFileItem::Rename_ST(full, temporary) != 0) {
    CISFastFileItem::Unlink_ST(temporary);
    Report("**** ERROR...: %s\n", relText.c_str());
    return true;
  }
  Report("Share; Restored; %s\n", relText.c_str());
  return true;
}
