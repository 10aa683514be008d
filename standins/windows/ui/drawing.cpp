// Bitmaps, alpha blending, the bitmap font, icons and PNG/BMP files of the headless layer.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "winui.h"

namespace winui {

namespace {

// 5 x 7 glyphs of the characters 0x20 to 0x7E, one byte per column, bit 0 at the top.
const uint8_t kGlyphs[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x08, 0x2A, 0x1C, 0x2A, 0x08}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x00, 0x08, 0x14, 0x22, 0x41}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x41, 0x22, 0x14, 0x08, 0x00}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x01, 0x01},
    {0x3E, 0x41, 0x41, 0x51, 0x32}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x04, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x7F, 0x20, 0x18, 0x20, 0x7F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x03, 0x04, 0x78, 0x04, 0x03}, {0x61, 0x51, 0x49, 0x45, 0x43}, {0x00, 0x00, 0x7F, 0x41, 0x41},
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x41, 0x41, 0x7F, 0x00, 0x00}, {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40}, {0x00, 0x01, 0x02, 0x04, 0x00}, {0x20, 0x54, 0x54, 0x54, 0x78},
    {0x7F, 0x48, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x20}, {0x38, 0x44, 0x44, 0x48, 0x7F},
    {0x38, 0x54, 0x54, 0x54, 0x18}, {0x08, 0x7E, 0x09, 0x01, 0x02}, {0x08, 0x14, 0x54, 0x54, 0x3C},
    {0x7F, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7D, 0x40, 0x00}, {0x20, 0x40, 0x44, 0x3D, 0x00},
    {0x00, 0x7F, 0x10, 0x28, 0x44}, {0x00, 0x41, 0x7F, 0x40, 0x00}, {0x7C, 0x04, 0x18, 0x04, 0x78},
    {0x7C, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38}, {0x7C, 0x14, 0x14, 0x14, 0x08},
    {0x08, 0x14, 0x14, 0x18, 0x7C}, {0x7C, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x20},
    {0x04, 0x3F, 0x44, 0x40, 0x20}, {0x3C, 0x40, 0x40, 0x20, 0x7C}, {0x1C, 0x20, 0x40, 0x20, 0x1C},
    {0x3C, 0x40, 0x30, 0x40, 0x3C}, {0x44, 0x28, 0x10, 0x28, 0x44}, {0x0C, 0x50, 0x50, 0x50, 0x3C},
    {0x44, 0x64, 0x54, 0x4C, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00}, {0x00, 0x00, 0x7F, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00}, {0x08, 0x04, 0x08, 0x10, 0x08},
};

uint8_t channel(uint32_t p, int shift) { return uint8_t(p >> shift); }

// x / 255 rounded to nearest, for x up to 255 * 255 * 2.
uint32_t div255(uint32_t x) { return (x + 127) / 255; }

void glyph(Bitmap &dst, const Font &font, wchar_t c, int x, int y, uint32_t colour, const RECT &clip) {
  const uint8_t *g = kGlyphs['?' - 0x20];
  if (c >= 0x20 && c <= 0x7E) g = kGlyphs[c - 0x20];
  int cell = font.charWidth();
  int unit = std::max(1, cell / 7);
  int vunit = std::max(1, font.height / 16);
  int top = y + (font.height - 9 * vunit) / 2;
  auto put = [&](int px, int py) {
    if (px < clip.left || py < clip.top || px >= clip.right || py >= clip.bottom || !dst.contains(px, py)) return;
    dst.at(px, py) = 0xFF000000u | colour;
  };
  for (int col = 0; col < 5; ++col)
    for (int row = 0; row < 7; ++row)
      if (g[col] & (1 << row))
        for (int dx = 0; dx < unit; ++dx)
          for (int dy = 0; dy < vunit; ++dy) put(x + unit + col * unit + dx, top + row * vunit + dy);
  if (font.underline)
    for (int dx = 0; dx < cell; ++dx)
      for (int dy = 0; dy < vunit; ++dy) put(x + dx, top + 8 * vunit + dy);
}

}  // namespace

uint32_t blendPixel(uint32_t dst, uint32_t src, uint8_t constantAlpha) {
  uint32_t out = 0;
  uint32_t sa = div255(uint32_t(channel(src, 24)) * constantAlpha);
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t s = div255(uint32_t(channel(src, shift)) * constantAlpha);
    uint32_t d = channel(dst, shift);
    uint32_t v = s + div255((255 - sa) * d);
    out |= std::min<uint32_t>(v, 255) << shift;
  }
  return out;
}

void AlphaBlend(Bitmap &dst, int dx, int dy, int w, int h, const Bitmap &src, int sx, int sy, uint8_t constantAlpha,
                bool perPixel) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!dst.contains(dx + x, dy + y) || !src.contains(sx + x, sy + y)) continue;
      uint32_t s = src.at(sx + x, sy + y);
      if (!perPixel) s |= 0xFF000000u;
      dst.at(dx + x, dy + y) = blendPixel(dst.at(dx + x, dy + y), s, constantAlpha);
    }
}

void BitBlt(Bitmap &dst, int dx, int dy, int w, int h, const Bitmap &src, int sx, int sy) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (dst.contains(dx + x, dy + y) && src.contains(sx + x, sy + y)) dst.at(dx + x, dy + y) = src.at(sx + x, sy + y);
}

void FillRect(Bitmap &dst, const RECT &r, uint32_t colour) {
  for (int y = std::max(0, r.top); y < std::min(dst.height, r.bottom); ++y)
    for (int x = std::max(0, r.left); x < std::min(dst.width, r.right); ++x) dst.at(x, y) = colour;
}

void FrameRect(Bitmap &dst, const RECT &r, uint32_t colour) {
  FillRect(dst, RECT{r.left, r.top, r.right, r.top + 1}, colour);
  FillRect(dst, RECT{r.left, r.bottom - 1, r.right, r.bottom}, colour);
  FillRect(dst, RECT{r.left, r.top, r.left + 1, r.bottom}, colour);
  FillRect(dst, RECT{r.right - 1, r.top, r.right, r.bottom}, colour);
}

bool SystemParametersIconTitleFont(Font *font) {
  *font = Font{16, false};
  return true;
}

SIZE GetTextExtentPoint(const Font &font, const std::wstring &text) {
  return SIZE{int(text.size()) * font.charWidth(), text.empty() ? font.height : font.height};
}

std::vector<std::wstring> wrapText(const Font &font, const std::wstring &text, int width) {
  std::vector<std::wstring> lines;
  int perLine = std::max(1, width / std::max(1, font.charWidth()));
  size_t start = 0;
  while (start <= text.size()) {
    size_t newline = text.find(L'\n', start);
    std::wstring paragraph = text.substr(start, newline == std::wstring::npos ? std::wstring::npos : newline - start);
    std::wstring line;
    size_t i = 0;
    while (i < paragraph.size()) {
      size_t space = paragraph.find(L' ', i);
      std::wstring word = paragraph.substr(i, space == std::wstring::npos ? std::wstring::npos : space - i);
      std::wstring candidate = line.empty() ? word : line + L" " + word;
      if (int(candidate.size()) <= perLine || line.empty()) {
        line = candidate;
      } else {
        lines.push_back(line);
        line = word;
      }
      while (int(line.size()) > perLine) {
        lines.push_back(line.substr(0, size_t(perLine)));
        line = line.substr(size_t(perLine));
      }
      if (space == std::wstring::npos) break;
      i = space + 1;
    }
    lines.push_back(line);
    if (newline == std::wstring::npos) break;
    start = newline + 1;
  }
  return lines;
}

int DrawTextW(Bitmap *dst, const Font &font, const std::wstring &text, RECT *r, uint32_t colour, UINT flags) {
  std::vector<std::wstring> lines;
  if (flags & DT_WORDBREAK)
    lines = wrapText(font, text, r->width());
  else
    lines = wrapText(font, text, 1 << 20);
  int height = int(lines.size()) * font.height;
  if (flags & DT_CALCRECT) {
    int widest = 0;
    for (auto &l : lines) widest = std::max(widest, GetTextExtentPoint(font, l).cx);
    r->right = r->left + widest;
    r->bottom = r->top + height;
    return height;
  }
  if (!dst) return height;
  int y = r->top;
  for (auto &l : lines) {
    int x = r->left;
    for (wchar_t c : l) {
      glyph(*dst, font, c, x, y, colour & 0xFFFFFFu, *r);
      x += font.charWidth();
    }
    y += font.height;
  }
  return height;
}

int GetSmallIconSize() { return 16; }

void DrawIcon(Bitmap &dst, int x, int y, int size, Icon icon) {
  if (icon == Icon::None) return;
  uint32_t colour = icon == Icon::Error      ? 0xFFD02020u
                    : icon == Icon::Warning  ? 0xFFE0B000u
                    : icon == Icon::Question ? 0xFF2060D0u
                                             : 0xFF2080E0u;
  wchar_t mark = icon == Icon::Error ? L'x' : icon == Icon::Warning ? L'!' : icon == Icon::Question ? L'?' : L'i';
  double c = (size - 1) / 2.0, radius = size / 2.0;
  for (int py = 0; py < size; ++py)
    for (int px = 0; px < size; ++px) {
      double d = std::hypot(px - c, py - c);
      if (d <= radius && dst.contains(x + px, y + py)) dst.at(x + px, y + py) = colour;
    }
  Font f{size, false};
  RECT r{x + (size - f.charWidth()) / 2, y, x + size, y + size};
  DrawTextW(&dst, f, std::wstring(1, mark), &r, 0xFFFFFF, DT_LEFT);
}

Bitmap renderMessageBox(const MessageBoxRecord &box) {
  Font font{16};
  int textWidth = 0;
  std::vector<std::wstring> lines = wrapText(font, box.text, 46 * font.charWidth());
  for (auto &l : lines) textWidth = std::max(textWidth, GetTextExtentPoint(font, l).cx);
  int width = std::max(textWidth + 32 + 40, 220), textHeight = int(lines.size()) * font.height;
  int height = 28 + 16 + std::max(textHeight, 32) + 16 + 25 + 12;
  Bitmap b(width, height, 0xFFF0F0F0u);
  FillRect(b, RECT{0, 0, width, 28}, 0xFFFFFFFFu);
  FrameRect(b, RECT{0, 0, width, height}, 0xFF808080u);
  RECT title{8, 6, width - 8, 28};
  DrawTextW(&b, font, box.title, &title, 0x000000, DT_LEFT);
  UINT iconKind = box.type & 0xF0;
  Icon icon = iconKind == MB_ICONERROR         ? Icon::Error
              : iconKind == MB_ICONQUESTION    ? Icon::Question
              : iconKind == MB_ICONWARNING     ? Icon::Warning
              : iconKind == MB_ICONINFORMATION ? Icon::Information
                                               : Icon::None;
  DrawIcon(b, 12, 44, 32, icon);
  RECT text{56, 44, width - 12, 44 + textHeight};
  DrawTextW(&b, font, box.text, &text, 0x000000, DT_WORDBREAK);
  std::vector<std::wstring> buttons =
      (box.type & 0xF) == MB_YESNO ? std::vector<std::wstring>{L"Yes", L"No"} : std::vector<std::wstring>{L"OK"};
  int x = width - 12 - int(buttons.size()) * 85 + 10, y = height - 12 - 25;
  for (const std::wstring &label : buttons) {
    RECT r{x, y, x + 75, y + 25};
    FillRect(b, r, 0xFFE8E8E8u);
    FrameRect(b, r, 0xFF808080u);
    RECT t{x + (75 - GetTextExtentPoint(font, label).cx) / 2, y + 5, x + 75, y + 25};
    DrawTextW(&b, font, label, &t, 0x000000, DT_LEFT);
    x += 85;
  }
  return b;
}

bool savePng(const Bitmap &bitmap, const std::string &path) {
  auto be32 = [](std::string &s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  };
  auto chunk = [&](std::string &out, const char *type, const std::string &data) {
    be32(out, uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
  };
  std::string raw;
  raw.reserve(size_t(bitmap.height) * (size_t(bitmap.width) * 4 + 1));
  for (int y = 0; y < bitmap.height; ++y) {
    raw += '\0';
    for (int x = 0; x < bitmap.width; ++x) {
      uint32_t p = bitmap.at(x, y);
      uint32_t a = p >> 24;
      auto un = [&](int shift) {
        return char(a ? std::min<uint32_t>(255, (((p >> shift) & 0xFF) * 255 + a / 2) / a) : 0);
      };
      raw += un(16);
      raw += un(8);
      raw += un(0);
      raw += char(a);
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
                uLong(raw.size()), 6) != Z_OK)
    return false;
  packed.resize(size);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  be32(header, uint32_t(bitmap.width));
  be32(header, uint32_t(bitmap.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), std::streamsize(out.size()));
  return bool(file);
}

bool loadBitmapFile(const std::string &path, Bitmap *out) {
  std::ifstream file(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto le32 = [&](size_t at) -> int64_t {
    if (at + 4 > data.size()) return -1;
    return int64_t(uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 |
                   uint32_t(uint8_t(data[at + 2])) << 16 | uint32_t(uint8_t(data[at + 3])) << 24);
  };
  if (data.size() < 54 || data[0] != 'B' || data[1] != 'M') return false;
  int64_t offset = le32(10), width = le32(18), rawHeight = le32(22);
  if (data.size() < 30) return false;
  int bits = uint8_t(data[28]) | uint8_t(data[29]) << 8;
  int32_t height = int32_t(uint32_t(rawHeight));
  bool topDown = height < 0;
  if (topDown) height = -height;
  if (bits != 32 || width <= 0 || width > 4096 || height <= 0 || height > 4096 || offset < 0) return false;
  if (size_t(offset) + size_t(width) * size_t(height) * 4 > data.size()) return false;
  Bitmap b(int(width), height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      size_t at = size_t(offset) + (size_t(topDown ? y : height - 1 - y) * size_t(width) + size_t(x)) * 4;
      uint32_t p = uint32_t(le32(at));
      uint32_t a = p >> 24;
      auto pre = [&](int shift) { return div255(((p >> shift) & 0xFF) * a) << shift; };
      b.at(x, y) = (a << 24) | pre(16) | pre(8) | pre(0);
    }
  *out = std::move(b);
  return true;
}

}  // namespace winui
