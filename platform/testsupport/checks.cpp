// Linked into every test program: the program fails when its run made an
// access to a register offset that a model does not implement, or one that
// a model counts as a driver's error (a write to a read-only register, a
// read of a write-only one), so that a wrong offset in the system's code
// shows. A test that makes such accesses
// on purpose resets the count when it is done.
#include <gtest/gtest.h>

#include "sim/device.h"

namespace {

class NoUnimplementedAccess : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_EQ(sim::unimplemented_count(), 0u)
            << "accesses to register offsets that no model implements; the log names them";
        EXPECT_EQ(sim::driver_error_count(), 0u)
            << "writes to read-only or reads of write-only module registers; the log names them";
    }
};

const bool registered = (::testing::AddGlobalTestEnvironment(new NoUnimplementedAccess), true);

}  // namespace
