/*
 * Looks up the carrier frequency for a system letter and band digit, and derives the wavelength
 * from it. An unknown letter or band gives 0.0 from both functions, so callers test for zero.
 */
#include "core/constants.h"

namespace corvane::core {

double carrier_frequency(char sys, int band, int glo_fcn) noexcept {
  switch (sys) {
    // These three systems share one band table.
    case 'G':
    case 'J':
    case 'S':
      switch (band) {
        case 1:
          return FREQ_G1;
        case 2:
          return FREQ_G2;
        case 5:
          return FREQ_G5;
        default:
          return 0.0;
      }
    case 'I':
      switch (band) {
        case 1:
          return 1575420000.0;
        case 5:
          return 1176450000.0;
        case 9:
          return 2492028000.0;
        default:
          return 0.0;
      }
    case 'E':
      switch (band) {
        case 1:
          return FREQ_E1;
        case 5:
          return FREQ_E5A;
        case 6:
          return 1278750000.0;
        case 7:
          return FREQ_E5B;
        case 8:
          return 1191795000.0;
        default:
          return 0.0;
      }
    case 'C':
      switch (band) {
        // Bands 1 and 2 give the same frequency here.
        case 1:
        case 2:
          return FREQ_B1I;
        case 5:
          return 1176450000.0;
        case 6:
          return FREQ_B3;
        case 7:
          return FREQ_B2B;
        default:
          return 0.0;
      }
    case 'R':
      switch (band) {
        case 1:
          // Each channel shifts the base by a fixed step: channel -7 gives 1602000000 - 7 * 562500
          // = 1598062500 Hz. Band 3 ignores the channel.
          return FREQ_R1_BASE + FREQ_R1_DELTA * glo_fcn;
        case 2:
          return FREQ_R2_BASE + FREQ_R2_DELTA * glo_fcn;
        case 3:
          return 1202025000.0;
        default:
          return 0.0;
      }
    default:
      return 0.0;
  }
}

double wavelength(char sys, int band, int glo_fcn) noexcept {
  const double f = carrier_frequency(sys, band, glo_fcn);
  // Without the test an undefined pair would give infinity. For G band 1 the result is about
  // 0.1903 m.
  return f == 0.0 ? 0.0 : CLIGHT / f;
}

}  // namespace corvane::core
