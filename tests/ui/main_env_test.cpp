// Registers the one QApplication of the window tests.
#include "qt_app.h"

namespace {
const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new corvane::test::QtAppEnvironment());
}
