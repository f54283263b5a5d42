// The zone the Windows test run gets from its environment, set here for the whole program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class BerlinZone : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
};

[[maybe_unused]] const auto* const zone = ::testing::AddGlobalTestEnvironment(new BerlinZone);

}  // namespace
