// Gives a membership data as a newer answer of the server does when it is merged: a status or sync
// type set without the membership's own rules (the role update) running, its marks left as they are.
#pragma once

#include <gtest/gtest.h>

#include "isblob.h"
#include "xgpc.h"

template <class Change>
void MergeNewerRecord(CXGPC *member, Change change) {
  CXGPCData data = member->GetData();
  change(data);
  // Newer by its time, with the same change number.
  data.m_i64ChangeTime++;
  CISBlob element;
  ASSERT_TRUE(data.BlobFromStruct(element));
  element.Restart();
  element.GetNextConditionalTag(EBlobTag_CXGPC);
  CISGuidBase key;
  for (int i = 0; i < 3; ++i) {
    element.GetNextTag();
    ASSERT_TRUE(element.GetData(key));
  }
  bool changed = false;
  EXPECT_TRUE(member->__MergeFromBlob(element, changed));
  EXPECT_TRUE(changed);
}
