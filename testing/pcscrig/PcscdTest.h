// GoogleTest fixture: every test gets a fresh private pcscd with the simulated card in its reader, and a
// PC/SC context of its own on it. Tests choose the card by overriding RigOptions. Without root the tests are
// skipped (and fail with ORV_REQUIRE_ALL_TESTS=1: testing/support/RequiredTests.h).
//
//     class MyTest : public Orv::Testing::PcscdTest {};
//     TEST_F(MyTest, ReadsAtr) { WinSCard::Card card(Context(), Rig().ReaderName()); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/pcscrig/PcscRig.h"

namespace Orv::Testing {

class PcscdTest : public ::testing::Test {
protected:
    virtual PcscRigOptions RigOptions() const { return {}; }

    void SetUp() override;
    void TearDown() override;

    PcscRig& Rig() { return *rig_; }
    SCARDCONTEXT Context() const { return context_; }

private:
    std::unique_ptr<PcscRig> rig_;
    SCARDCONTEXT context_ = 0;
};

}  // namespace Orv::Testing
