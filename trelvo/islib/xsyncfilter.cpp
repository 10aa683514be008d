/*
 * Decides whether a file or folder takes part in a sync, by attributes, then size limits, then an
 * ordered rule list in which the first match wins and no match means included. The list is loaded
 * lazily: built-in rules come first, then the defaults from the settings, then whatever SetRule
 * appends. Clearing the rules merely raises a flag, and the next use reloads. One lock guards the
 * list and is taken again inside calls that already hold it, so it has to be re-entrant; the flag
 * and size limits are atomics that can be read without it.
 */
#include "xsyncfilter.h"

#include <cstring>

#include "ishashandsize.h"
#include "issynccommon.h"
#include "xsettings.h"
#include "xx.h"
#include "xxstandins.h"

namespace {

const char *const kBuiltInRules[] = {"E *\\|.$$$", "E *~"};

std::string Utf8(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? std::string(reinterpret_cast<const char *>(s), size_t(t.lengthUTF8())) : std::string();
}

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

// The unsigned cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool Match(const UTF8 *text, const UTF8 *textEnd, const UTF8 *pattern, const UTF8 *patternEnd) {
  return CLBText::MatchWildcard(text, textEnd, pattern, patternEnd);
}

}  // namespace

// ---- one rule ----------------------------------------------------------------------

CXSyncFilterItem::CXSyncFilterItem(const CLBText &pattern, bool include, bool log)
    : m_sPattern(pattern), m_sBytes(Utf8(pattern)), m_bInclude(include), m_bLog(log) {}

CXPointer<CXSyncFilterItem> CXSyncFilterItem::NewObject(const CLBText &pattern, bool include, bool log) {
  return CXPointer<CXSyncFilterItem>(new CXSyncFilterItem(pattern, include, log));
}

// The log flag is not compared, so "E *.bak" and "EL *.bak" are equal.
bool CXSyncFilterItem::__IsEqual(const CXSyncFilterItem &other) const {
  return m_bInclude == other.m_bInclude && m_sPattern.compareIcase(other.m_sPattern) == 0;
}

// ---- the filter --------------------------------------------------------------------

CXSyncFilter::CXSyncFilter(CXX *root, CXShareNode *node)
    : m_pRoot(root), m_pNode(node), m_bMustInitialize(true), m_i64MaxSize(0), m_i64MinSize(0) {}

CXSyncFilter::~CXSyncFilter() { CXStandin_Destroyed("CXSyncFilter"); }

void CXSyncFilter::__Log(int level, const char *format, const CLBText &text) {
  const WCHAR *w = text.BufferWideConst();
  if (!w) w = L"";
  if (m_pRoot != nullptr && m_pRoot->GetSyncCommon() != nullptr)
    m_pRoot->GetSyncCommon()->Logger(level, format, w);
  else
    CISSyncCommon::LoggerStatic(level, format, w);
}

void CXSyncFilter::FilterUpdateMinMax() {
  // Without a root, or when the root has no settings, the static settings supply the limits.
  CXPointer<CXSettings> settings(m_pRoot != nullptr ? m_pRoot->GetSettings() : nullptr);
  if (!settings) settings = CXSettings::GetStaticSettingsPointer();
  m_i64MaxSize.store(settings->GetSyncLimitSizeMax());
  m_i64MinSize.store(settings->GetSyncLimitSizeMin());
}

bool CXSyncFilter::__LoadFilterConditionally() {
  CISCrit lock(m_xCrit);
  if (!m_bMustInitialize.load()) return true;
  // Lowered before loading, so a load that met an invalid rule is not repeated on each use; later
  // calls return true.
  m_bMustInitialize.store(false);
  return __LoadFilter();
}

// Runs with the lock held: matching threads see the old list or the whole new one.
bool CXSyncFilter::__LoadFilter() {
  FilterUpdateMinMax();
  std::vector<CXPointer<CXSyncFilterItem>> rules;
  bool ok = true;
  // The call stands before "&& ok" so that one invalid rule does not keep the following ones from
  // being added.
  for (const char *rule : kBuiltInRules) ok = __AddRule(Text(rule), &rules) && ok;
  CXPointer<CXSettings> settings(m_pRoot != nullptr ? m_pRoot->GetSettings() : nullptr);
  if (!settings) settings = CXSettings::GetStaticSettingsPointer();
  const CLBText defaults = settings->__TranslateMacros(settings->GetDefaultRules());
  int index = 0;
  while (!defaults.isEmpty()) {
    const CLBText piece = defaults.DecodeParameter(';', index);
    // An empty piece ends the list.
    if (piece.isEmpty()) break;
    ok = __AddRule(piece, &rules) && ok;
  }
  // The whole list is replaced, so a reload also drops rules added through SetRule.
  m_vRules.swap(rules);
  return ok;
}

bool CXSyncFilter::__Append(std::vector<CXPointer<CXSyncFilterItem>> &rules, const CXPointer<CXSyncFilterItem> &item) {
  // The earlier rule stays on a duplicate, with its place in the order and its log flag.
  for (const CXPointer<CXSyncFilterItem> &r : rules)
    if (r->__IsEqual(*item)) return false;
  rules.push_back(item);
  return true;
}

// Parses a kind letter, an optional L for logging, then the pattern. "-L *.bak // old" is cut and
// trimmed to "-L *.bak" and gives an exclude rule with logging for "*.bak". Blank and comment
// lines add nothing yet return true, as does a duplicate; false means an unknown kind or an empty
// pattern. With a null "into" the rule goes to the live list under the lock.
bool CXSyncFilter::__AddRule(const CLBText &text, std::vector<CXPointer<CXSyncFilterItem>> *into) {
  std::string s = Utf8(text);
  const size_t comment = s.find("//");
  if (comment != std::string::npos) s.erase(comment);
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (s.empty() || s[0] == '#' || s[0] == ';') return true;

  bool valid = true, include = false, log = false;
  switch (s[0]) {
    case '+':
    case 'I':
    case 'i': include = true; break;
    case '-':
    case 'E':
    case 'e': include = false; break;
    default: valid = false; break;
  }
  size_t at = 1;
  // An L directly after the kind is always taken as the flag, so a pattern starting with that
  // letter needs a blank before it: "E log" gives "log", "Elog" gives "og" with logging.
  if (valid && at < s.size() && (s[at] == 'L' || s[at] == 'l')) {
    log = true;
    ++at;
  }
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  const std::string pattern = valid ? s.substr(at) : std::string();
  if (pattern.empty()) valid = false;
  if (!valid) {
    __Log(0, "Invalid rule: %S\n", text);
    return false;
  }
  CXPointer<CXSyncFilterItem> item = CXSyncFilterItem::NewObject(Text(pattern), include, log);
  if (into != nullptr) {
    __Append(*into, item);
  } else {
    CISCrit lock(m_xCrit);
    __Append(m_vRules, item);
  }
  return true;
}

int CXSyncFilter::SetRule(int number, const CLBText &rule, bool extensionList) {
  (void)number;
  // Loading first puts the new rule behind the built-in and default ones, and keeps a later lazy
  // load from replacing it.
  __LoadFilterConditionally();
  bool ok = true;
  if (!extensionList) {
    ok = __AddRule(rule, nullptr);
  } else {
    const std::string s = Utf8(rule);
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ',' || IsBlank(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && s[j] != ',' && !IsBlank(s[j])) ++j;
      // "tmp, bak" becomes the two rules "E *\|.tmp" and "E *\|.bak". An entry over the length
      // limit is passed over without changing the status.
      if (j > i && j - i <= size_t(mc_nMaxExtension))
        ok = __AddRule(Text("E *\\|." + s.substr(i, j - i)), nullptr) && ok;
      i = j;
    }
  }
  return ok ? mc_nStatusOk : mc_nStatusInvalid;
}

int CXSyncFilter::ClearAllRules() {
  // Declared outside the locked block, so the old list is released after the lock is.
  std::vector<CXPointer<CXSyncFilterItem>> old;
  {
    CISCrit lock(m_xCrit);
    m_bMustInitialize.store(true);
    old.swap(m_vRules);
  }
  return mc_nStatusOk;
}

bool CXSyncFilter::__Matches(const CXSyncFilterItem &rule, const CLBText &syncPath, const std::string &rel,
                             bool directory) const {
  const UTF8 *p = rule.Begin(), *pe = rule.End();
  // A leading colon marks a rule on the full path, matched from behind the drive's colon:
  // "C:\data\a.txt" is tried as "\data\a.txt" against the rest of the pattern. Such rules need a
  // sync path and are the only ones that can match a folder.
  if (p < pe && *p == ':') {
    if (syncPath.isEmpty()) return false;
    CLBText full(syncPath);
    full.AppendPath(Text(rel), true);
    std::string path = Utf8(full);
    if (const char *colon = __strchr(path.c_str(), ':')) path.erase(0, size_t(colon - path.c_str()) + 1);
    if (path.empty() || (path[0] != '\\' && path[0] != '/')) return false;
    const UTF8 *t = reinterpret_cast<const UTF8 *>(path.data());
    return Match(t, t + path.size(), p + 1, pe);
  }
  if (directory) return false;
  // A name directly in the sync folder has no separator for "*\" to match, so that prefix is
  // skipped: for "a.tmp", "*\|.tmp" is tried as "|.tmp".
  if (pe - p >= 2 && p[0] == '*' && (p[1] == '/' || p[1] == '\\') && rel.find_first_of("\\/") == std::string::npos)
    p += 2;
  const UTF8 *t = reinterpret_cast<const UTF8 *>(rel.data());
  return Match(t, t + rel.size(), p, pe);
}

bool CXSyncFilter::IsIncluded(const CLBText &syncPath, const CLBText &relName, uint32_t attrib, int64_t size,
                              bool *log) {
  bool logFlag = false;
  bool included = true;
  // The size limits are set by the load, so it has to come before the size test below.
  __LoadFilterConditionally();
  const bool directory = (attrib & 0x10u) != 0;
  // Either of these bits excludes the entry outright, whatever the rules say, and requests no
  // logging.
  if ((attrib & 0x6u) != 0) {
    included = false;
  } else {
    bool decided = false;
    if (!directory) {
      // This value lasts only when the size decides: a file below the minimum is dropped silently,
      // while a larger one over the maximum asks for a log line. Otherwise the matching rule's
      // flag replaces it, or it is cleared.
      logFlag = size >= m_i64MinSize.load();
      // A negative size skips the minimum test and goes on to the rules.
      if ((size >= 0 && size < m_i64MinSize.load()) || size > m_i64MaxSize.load()) {
        included = false;
        decided = true;
      }
    }
    if (!decided) {
      const std::string rel = Utf8(relName);
      CISCrit lock(m_xCrit);
      // Load and match in one hold of the lock, so a concurrent clear cannot leave an empty list in between.
      __LoadFilterConditionally();
      bool matched = false;
      for (const CXPointer<CXSyncFilterItem> &rule : m_vRules) {
        if (!__Matches(*rule, syncPath, rel, directory)) continue;
        included = rule->IsInclude();
        logFlag = rule->IsLog();
        matched = true;
        break;
      }
      if (!matched) logFlag = false;
    }
  }
  if (log != nullptr) *log = logFlag;
  return included;
}

bool CXSyncFilter::IsIncluded_Log(const CLBText &syncPath, const CLBText &relName, uint32_t attrib, int64_t size) {
  bool log = false;
  const bool included = IsIncluded(syncPath, relName, attrib, size, &log);
  if (log) __Log(4, included ? "- INCL: %S\n" : "- EXCL: %S\n", relName);
  return included;
}

std::vector<std::string> CXSyncFilter::GetRuleTexts() {
  CISCrit lock(m_xCrit);
  __LoadFilterConditionally();
  std::vector<std::string> out;
  // The text has the form __AddRule reads: the built-in "E *~" comes out as "- *~", and a logging
  // rule as "-L *.bak".
  for (const CXPointer<CXSyncFilterItem> &rule : m_vRules)
    out.push_back(std::string(rule->IsInclude() ? "+" : "-") + (rule->IsLog() ? "L " : " ") + Utf8(rule->GetPattern()));
  return out;
}
