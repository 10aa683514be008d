// An error of the Windows layer raised as an exception: code, source and text.
#pragma once

#include <string>

class CLBException {
 public:
  CLBException(int code, const char* source, const char* text) : m_nCode(code), m_sSource(source), m_sText(text) {}
  int GetCode() const { return m_nCode; }
  const std::string& GetSource() const { return m_sSource; }
  const std::string& GetText() const { return m_sText; }

 private:
  int m_nCode;
  std::string m_sSource;
  std::string m_sText;
};
