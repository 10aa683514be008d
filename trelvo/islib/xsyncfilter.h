// The include and exclude rules and size limits that decide which files and
// folders of a synchronised folder take part.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "iscrit.h"
#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"

class CXX;
class CXShareNode;

// One rule: a wildcard pattern (UTF-8) that includes or excludes what it matches.
class CXSyncFilterItem : public CXRef {
 public:
  static CXPointer<CXSyncFilterItem> NewObject(const CLBText &pattern, bool include, bool log);
  ~CXSyncFilterItem() override = default;
  const char *GetObjectName() const override { return "CXSyncFilterItem"; }

  // Same kind and the same pattern, letter case ignored.
  bool __IsEqual(const CXSyncFilterItem &other) const;
  bool IsInclude() const { return m_bInclude; }
  bool IsLog() const { return m_bLog; }
  const CLBText &GetPattern() const { return m_sPattern; }
  const UTF8 *Begin() const { return reinterpret_cast<const UTF8 *>(m_sBytes.data()); }
  const UTF8 *End() const { return Begin() + m_sBytes.size(); }

 private:
  CXSyncFilterItem(const CLBText &pattern, bool include, bool log);
  CLBText m_sPattern;
  std::string m_sBytes;
  bool m_bInclude;
  bool m_bLog;
};

class CXSyncFilter {
 public:
  enum : int { mc_nStatusOk = 0, mc_nStatusInvalid = 9, mc_nMaxExtension = 99 };

  CXSyncFilter(CXX *root, CXShareNode *node);
  ~CXSyncFilter();
  CXSyncFilter(const CXSyncFilter &) = delete;
  CXSyncFilter &operator=(const CXSyncFilter &) = delete;

  CXX *GetRoot() const { return m_pRoot; }
  CXShareNode *GetShareNode() const { return m_pNode; }

  void SetMustInitializeFilter() { m_bMustInitialize.store(true); }
  // Loads the rules when they must be (re)loaded; false when a loaded rule was invalid.
  bool __LoadFilterConditionally();
  // Adds a rule, or an extension list ("tmp, bak log"); 0, or 9 when a rule was invalid.
  int SetRule(int number, const CLBText &rule, bool extensionList);
  // Drops every rule; the next use loads the built-in and default rules again.
  int ClearAllRules();
  void FilterUpdateMinMax();

  bool IsIncluded(const CLBText &syncPath, const CLBText &relName, uint32_t attrib, int64_t size, bool *log = nullptr);
  bool IsIncluded_Log(const CLBText &syncPath, const CLBText &relName, uint32_t attrib, int64_t size);

  int64_t GetMaxSize() const { return m_i64MaxSize.load(); }
  int64_t GetMinSize() const { return m_i64MinSize.load(); }
  // The patterns in the order they are tried, with their kind ("+" or "-") in front.
  std::vector<std::string> GetRuleTexts();

 private:
  bool __LoadFilter();
  bool __AddRule(const CLBText &text, std::vector<CXPointer<CXSyncFilterItem>> *into);
  static bool __Append(std::vector<CXPointer<CXSyncFilterItem>> &rules, const CXPointer<CXSyncFilterItem> &item);
  bool __Matches(const CXSyncFilterItem &rule, const CLBText &syncPath, const std::string &rel, bool directory) const;
  void __Log(int level, const char *format, const CLBText &text);

  CXX *m_pRoot;
  CXShareNode *m_pNode;
  std::atomic<bool> m_bMustInitialize;
  std::atomic<int64_t> m_i64MaxSize;
  std::atomic<int64_t> m_i64MinSize;
  CISCritObject m_xCrit;
  std::vector<CXPointer<CXSyncFilterItem>> m_vRules;
};
