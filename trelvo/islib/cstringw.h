// Minimal wide string over a CLBText.
#pragma once

#include "win32utilities/lbtext.h"

class CStringW {
public:
    CStringW() = default;
    // A null pointer counts as empty text, here as in the assignment and the comparison.
    CStringW(const WCHAR *text) : m_xText(text != nullptr ? text : L"") {}
    CStringW(const CLBText &text) : m_xText(text) {}

    CStringW &operator=(const WCHAR *text)
    {
        m_xText = text != nullptr ? text : L"";
        return *this;
    }
    bool operator==(const WCHAR *text) const { return m_xText == CLBText(text != nullptr ? text : L""); }
    const WCHAR *GetString() const { return m_xText.BufferWideConst(); }
    // Lets the string be passed without a copy wherever a const CLBText & is expected; the
    // reference lives as long as this object.
    operator const CLBText &() const { return m_xText; }
    const CLBText &GetText() const { return m_xText; }

private:
    CLBText m_xText;
};
