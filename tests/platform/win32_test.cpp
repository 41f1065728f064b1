/*
 * Checks the Win32 names the code relies on: a critical section's ownership count, a VARIANT's
 * string lifetime, and the sign and byte rules of HRESULT and GUID.
 */
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(CriticalSection, IsReentrantForItsOwnerAndExcludesOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // same thread again: must not deadlock
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  LeaveCriticalSection(&section);
  EXPECT_FALSE(entered.load());  // still held once
  LeaveCriticalSection(&section);
  // Joining has to wait until both entries are left; before that the other thread would block
  // forever.
  other.join();
  EXPECT_TRUE(entered.load());
  DeleteCriticalSection(&section);
}

TEST(Variant, ClearReleasesAStringAndLeavesEmpty) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"kestrel");
  ASSERT_NE(v.bstrVal, nullptr);
  EXPECT_EQ(v.bstrVal[6], u'l');
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.bstrVal, nullptr);
}

TEST(Win32Types, FailureCodesAreNegativeAndGuidsCompareAllBytes) {
  EXPECT_LT(E_FAIL, 0);
  EXPECT_LT(E_UNEXPECTED, 0);
  EXPECT_TRUE(FAILED(E_INVALIDARG));
  // Success is any non-negative code, not just S_OK.
  EXPECT_TRUE(SUCCEEDED(1));
  GUID a = H264PropWidth;
  GUID b = a;
  EXPECT_TRUE(IsEqualGUID(a, b));
  // Flips one bit in the last of the 16 bytes, which a shortened comparison would miss.
  b.Data4[7] ^= 1;
  EXPECT_FALSE(IsEqualGUID(a, b));
}
