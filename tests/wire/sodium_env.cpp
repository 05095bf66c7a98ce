#include <gtest/gtest.h>
#include <sodium.h>

namespace {

// libsodium must be started once before its first use, as the programs do at start-up.
class sodium_environment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_GE(sodium_init(), 0) << "cannot initialize libsodium"; }
};

[[maybe_unused]] ::testing::Environment * const sodium_env =
    ::testing::AddGlobalTestEnvironment(new sodium_environment);

} // namespace
