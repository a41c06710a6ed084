// The private-pcscd test fixture.
#include "testing/pcscrig/PcscdTest.h"

#include <iostream>

#include "testing/support/RequiredTests.h"

namespace Orv::Testing {

void PcscdTest::SetUp() {
    if (auto why = PcscRig::WhyUnavailable()) ORV_SKIP_UNLESS_REQUIRED(*why);
    // Must precede EstablishContext: the rig sets PCSCLITE_CSOCK_NAME, which pcsc-lite reads once
    // per process.
    rig_ = std::make_unique<PcscRig>(RigOptions());
    const LONG rv =
        Middleware::Platform::PcscLiteApi().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_);
    ASSERT_EQ(rv, SCARD_S_SUCCESS) << "no PC/SC context on the private pcscd\n" << rig_->Logs();
}

void PcscdTest::TearDown() {
    // GoogleTest calls TearDown even after SetUp skipped or failed, so context_ may be 0 and rig_
    // null here.
    if (context_ != 0) Middleware::Platform::PcscLiteApi().ReleaseContext(context_);
    context_ = 0;
    if (HasFailure() && rig_) std::cerr << rig_->Logs() << std::endl;
    // Last, since this stops the pcscd that ReleaseContext and Logs above rely on.
    rig_.reset();
}

}  // namespace Orv::Testing
