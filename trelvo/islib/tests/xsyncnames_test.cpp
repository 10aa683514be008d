// The name forms of the name-keyed administration.
#include <gtest/gtest.h>

#include "xsync.h"

namespace {
struct Case {
  const wchar_t *name;
  bool valid;
};
}  // namespace

TEST(AdministrationNames, AccountNamesMustBeShapedLikeAnEMailAddress) {
  const Case cases[] = {
      {L"a@b.cd", true},   {L"abcde", false},   {L"ab@.cd", false},      {L"ab@c.d", false},   {L"1a@b.cd", false},
      {L"a@bc.de", true},  {L" a@b.cd", false}, {L"a@b.cd ", false},     {L"a\"@b.cd", false}, {L"a,@b.cd", false},
      {L"@ab.cde", false}, {L"ab.cd@e", false}, {L"Zed@host.org", true},
  };
  for (const Case &c : cases) EXPECT_EQ(CXSync::IsValidAccountFormat(CLBText(c.name)), c.valid) << c.name;
}

// " ab" is long enough at three characters and fails only for its leading blank; an inner blank is
// accepted.
TEST(AdministrationNames, ShareNamesNeedThreeCharactersAndNoBlankEnds) {
  const Case cases[] = {{L"ab", false},  {L"a b", true},   {L" ab", false}, {L"ab ", false},
                        {L"a,b", false}, {L"a\"b", false}, {L"abc", true}};
  for (const Case &c : cases) EXPECT_EQ(CXSync::IsValidGroupFormat(CLBText(c.name)), c.valid) << c.name;
}
