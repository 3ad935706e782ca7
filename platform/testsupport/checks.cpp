// Linked into every test program: the program fails when its run made an
// access to a register offset that a model does not implement, so that a
// wrong offset in the system's code shows. A test that makes such accesses
// on purpose resets the count when it is done.
#include <gtest/gtest.h>

#include "sim/device.h"

namespace {

class NoUnimplementedAccess : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_EQ(sim::unimplemented_count(), 0u)
            << "accesses to register offsets that no model implements; the log names them";
    }
};

const bool registered = (::testing::AddGlobalTestEnvironment(new NoUnimplementedAccess), true);

}  // namespace
