// A fresh folder under the temporary folder, removed with its content at the end.
#pragma once

#include <string>

class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  const std::string& Path() const { return m_sPath; }
  std::string File(const std::string& name) const { return m_sPath + "/" + name; }
  static void Write(const std::string& path, const std::string& content);
  static std::string Read(const std::string& path);

 private:
  std::string m_sPath;
};
