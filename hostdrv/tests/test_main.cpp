// The host driver's threads run until the board is reset, as on the device:
// a test program ends without waiting for them or destroying what they use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(result);
}
