// ctest counts a test as skipped only when the test skipped itself with nothing failed, neither
// in the test nor in its suite's set-up: GoogleTest marks every test of a suite whose
// SetUpTestSuite failed as skipped, which ctest's usual "[  SKIPPED ]" match would pass off as
// a skip. Test binaries install the guard; their ctest registrations match its marker only.
#pragma once

namespace kt::testing {

// The text printed for a clean skip; kt_discover_tests matches it (cmake/KtFolder.cmake).
inline constexpr const char* kCleanSkipMarker = "kt-skip:clean";

void install_skip_guard();

}  // namespace kt::testing
