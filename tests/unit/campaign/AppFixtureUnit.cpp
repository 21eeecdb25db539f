// The whole-client fixture compiled into this test binary.
#include "tests/support/AppFixture.cpp"
