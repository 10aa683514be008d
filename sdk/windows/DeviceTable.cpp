// The Windows build's table of discovered devices and its process-wide route state.
#include "sdk/windows/DeviceTable.h"

#include <cctype>
#include <cstring>

void DeviceTable::Reset() {
  std::memset(m_rows, 0, sizeof m_rows);
  m_count = 0;
  m_selected = 0;
}

uint32_t DeviceTable::SetCount(int count) {
  if (count < 0 || count > kCapacity) return 1;
  // Changes only how many rows are visible; their contents are left as they are.
  m_count = count;
  return 0;
}

uint32_t DeviceTable::GetEntry(int index, DeviceTableEntry* out) const {
  if (index < 0 || index >= m_count) return 1;
  if (!out) return 2;
  *out = m_rows[index];
  return 0;
}

uint32_t DeviceTable::FindByDriveLetter(char letter, DeviceTableEntry* out, int* index) const {
  if (!std::isalpha(static_cast<unsigned char>(letter))) return 1;
  if (!out) return 2;
  int wanted = std::toupper(static_cast<unsigned char>(letter));
  for (int i = 0; i < m_count; ++i) {
    const DeviceTableEntry& row = m_rows[i];
    // All eight slots are searched and zeros skipped, so an empty slot does not hide a letter
    // after it; letterCount is not consulted.
    for (int k = 0; k < 8; ++k) {
      if (row.letters[k] == 0 || std::toupper(static_cast<unsigned char>(row.letters[k])) != wanted) continue;
      *out = row;
      if (index) *index = i;
      return 0;
    }
  }
  return 3;
}

uint32_t DeviceTable::CopyIn(const DeviceTableEntry* rows, int count) {
  if (!rows || count < 0) return 1;
  // Extra rows are dropped without an error: 20 rows leave a count of 16 and still return 0.
  if (count > kCapacity) count = kCapacity;
  std::memcpy(m_rows, rows, sizeof(DeviceTableEntry) * size_t(count));
  m_count = count;
  return 0;
}

uint32_t DeviceTable::SetSelected(int index) {
  // Checked against the capacity, not the count, so a row can be selected before the count covers
  // it.
  if (index < 0 || index >= kCapacity) return 1;
  m_selected = index;
  return 0;
}

DeviceTable& deviceTable() {
  // Built on the first call and shared by the whole process.
  static DeviceTable table;
  return table;
}

mvk::win32::Route& mvk::win32::route() {
  static Route state;
  return state;
}
