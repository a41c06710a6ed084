// Skips that CI does not allow. A test that cannot run here (not root, no pcscd, no X server, no browser, a
// machine-wide resource taken) says why and is counted as skipped; with ORV_REQUIRE_ALL_TESTS=1 in the
// environment, as on CI, where every facility is installed, the same test fails with that reason instead, so
// a run cannot look green while a test never ran.
//
//     if (auto why = PcscRig::WhyUnavailable()) ORV_SKIP_UNLESS_REQUIRED(*why);     // GoogleTest
//     if (auto why = PcscRig::WhyUnavailable()) ORV_QSKIP_UNLESS_REQUIRED(*why);    // QTest
//
// Both leave the test function (as GTEST_SKIP/GTEST_FAIL and QSKIP/QFAIL do). Shell scripts use
// orv_skip_unless_required from testing/support/required-tests.sh.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace Orv::Testing {

inline constexpr const char* kRequireAllTestsVariable = "ORV_REQUIRE_ALL_TESTS";

// True when ORV_REQUIRE_ALL_TESTS=1: a test that would skip itself fails.
inline bool AllTestsRequired() {
    const char* value = std::getenv(kRequireAllTestsVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The failure message for a skip that is not allowed.
inline std::string RequiredButSkipped(const std::string& reason) {
    return "cannot run here (" + reason + "), and ORV_REQUIRE_ALL_TESTS=1 requires every test to run";
}

}  // namespace Orv::Testing

#define ORV_SKIP_UNLESS_REQUIRED(reason)                                        \
    do {                                                                        \
        const std::string orvSkipReason_(reason);                               \
        if (::Orv::Testing::AllTestsRequired()) {                               \
            GTEST_FAIL() << ::Orv::Testing::RequiredButSkipped(orvSkipReason_); \
        } else {                                                                \
            GTEST_SKIP() << orvSkipReason_;                                     \
        }                                                                       \
    } while (false)

#define ORV_QSKIP_UNLESS_REQUIRED(reason)                                      \
    do {                                                                       \
        const std::string orvSkipReason_(reason);                              \
        if (::Orv::Testing::AllTestsRequired()) {                              \
            QFAIL(::Orv::Testing::RequiredButSkipped(orvSkipReason_).c_str()); \
        } else {                                                               \
            QSKIP(orvSkipReason_.c_str());                                     \
        }                                                                      \
    } while (false)
