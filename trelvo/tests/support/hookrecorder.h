// Records the calls of the four engine-to-API hooks of CXDllLog while alive:
// pushed streams, begin/end reports and the two file-transfer reports. The
// hooks are plain functions, so one recorder is installed at a time; the
// previous hooks are restored at its end.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "xdlllog.h"

class CHookRecorder {
 public:
  // ms_CallBack: the pushed stream as its unread bytes.
  struct Pushed {
    CXX *root;
    std::vector<uint8_t> stream;
    CXTcpStatus *status;
  };
  // ms_CallBackBeginEnd: the content, when given, as a copy.
  struct BeginEnd {
    CXX *root;
    bool hasContent;
    CISHashAndSize content;
    long long keyHash;
    unsigned begun, ended;
    int size;
  };
  // ms_CallBackFile_1.
  struct File1 {
    CISSyncFile *file;
    int position;
    unsigned number;
  };
  // ms_CallBackFile_2.
  struct File2 {
    CXShareNodeFile *file;
    int progress, direction;
  };

  CHookRecorder();
  ~CHookRecorder();
  CHookRecorder(const CHookRecorder &) = delete;
  CHookRecorder &operator=(const CHookRecorder &) = delete;

  std::vector<Pushed> PushedCalls() const;
  std::vector<BeginEnd> BeginEndCalls() const;
  std::vector<File1> File1Calls() const;
  std::vector<File2> File2Calls() const;
  // Calls of all four hooks so far.
  size_t Count() const;
  void Reset();

 private:
  static void OnPushed(CXX *root, CXParams &pushed, CXTcpStatus *status);
  static void OnBeginEnd(CXX *root, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive begun, ECBActive ended,
                         ESize size);
  static void OnFile1(CISSyncFile *file, ETransferPosition position, unsigned int number);
  static void OnFile2(CXShareNodeFile *file, ESyncProgress progress, ESyncDirection direction);

  mutable std::mutex m_xLock;
  std::vector<Pushed> m_aPushed;
  std::vector<BeginEnd> m_aBeginEnd;
  std::vector<File1> m_aFile1;
  std::vector<File2> m_aFile2;
  TP_DLLLOG_CALLBACK m_pfnPushed;
  TP_DLLLOG_BEGINEND m_pfnBeginEnd;
  TP_DLLLOG_FILE_1 m_pfnFile1;
  TP_DLLLOG_FILE_2 m_pfnFile2;
  CHookRecorder *m_pPrevious;
};
