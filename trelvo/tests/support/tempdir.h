// A fresh folder under the temporary folder, removed with its content at the end.
#pragma once

#include <string>

class CTempDir {
 public:
  CTempDir() : CTempDir("/tmp") {}
  // Under base (a memory file system, say) instead; under the temporary folder when base cannot hold it.
  explicit CTempDir(const std::string& base);
  ~CTempDir();
  const std::string& Path() const { return m_sPath; }
  std::string File(const std::string& name) const { return m_sPath + "/" + name; }
  static void Write(const std::string& path, const std::string& content);
  static std::string Read(const std::string& path);

 private:
  std::string m_sPath;
};

// A fresh folder made HOME for the whole test program, so that settings files land there; made on
// the first call and removed at the program's end.
const std::string& TestHomeFolder();
