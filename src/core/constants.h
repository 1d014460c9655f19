// Physical, geodetic and GNSS constants shared by every numeric module, and carrier frequencies.
//
// Units: metres, seconds, radians, Hz. Frames: WGS-84 ECEF unless a name says GRS80 (TM3 grid).
// Everything here is constexpr or a pure function: safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace corvane::core {

inline constexpr double CLIGHT = 299792458.0;  // m/s

inline constexpr double WGS84_A = 6378137.0;
inline constexpr double WGS84_F = 0.0033528106647474805;
inline constexpr double WGS84_B = WGS84_A * (1.0 - WGS84_F);
inline constexpr double WGS84_E2 = WGS84_F * (2.0 - WGS84_F);
inline constexpr double WGS84_EP2 = WGS84_E2 / (1.0 - WGS84_E2);

inline constexpr double GRS80_A = 6378137.0;
inline constexpr double GRS80_F = 0.003352810681182319;
inline constexpr double GRS80_E2 = GRS80_F * (2.0 - GRS80_F);

inline constexpr double GM_GPS = 398600500000000.0;  // m^3/s^2, also QZSS, IRNSS, SBAS
inline constexpr double GM_GAL = 398600441800000.0;
inline constexpr double GM_BDS = 398600441800000.0;
inline constexpr double GM_GLO = 398600440000000.0;  // PZ-90

inline constexpr double OMEGA_E_GPS = 7.2921151467e-5;  // rad/s, GPS and Galileo
inline constexpr double OMEGA_E_GLO = 7.292115e-5;
inline constexpr double OMEGA_E_BDS = 7.292115e-5;

inline constexpr double J2_GLO = 0.0010826257;
inline constexpr double RE_GLO = 6378136.0;

inline constexpr double BDT_GPST_OFFSET = 14.0;  // s: BeiDou time lags GPS time by this
inline constexpr double GPS_SECONDS_PER_WEEK = 604800.0;

inline constexpr double FREQ_G1 = 1575420000.0;
inline constexpr double FREQ_G2 = 1227600000.0;
inline constexpr double FREQ_G5 = 1176450000.0;
inline constexpr double FREQ_E1 = 1575420000.0;
inline constexpr double FREQ_E5A = 1176450000.0;
inline constexpr double FREQ_E5B = 1207140000.0;
inline constexpr double FREQ_B1I = 1561098000.0;
inline constexpr double FREQ_B2B = 1207140000.0;
inline constexpr double FREQ_B3 = 1268520000.0;
inline constexpr double FREQ_R1_BASE = 1602000000.0;
inline constexpr double FREQ_R1_DELTA = 562500.0;
inline constexpr double FREQ_R2_BASE = 1246000000.0;
inline constexpr double FREQ_R2_DELTA = 437500.0;

// System letters: the first character of every satellite identifier such as "G05".
inline constexpr char SYS_GPS = 'G';
inline constexpr char SYS_GLO = 'R';
inline constexpr char SYS_GAL = 'E';
inline constexpr char SYS_BDS = 'C';
inline constexpr char SYS_QZS = 'J';
inline constexpr char SYS_SBS = 'S';
inline constexpr char SYS_IRN = 'I';
inline constexpr std::array<char, 7> ALL_SYSTEMS = {'G', 'R', 'E', 'C', 'J', 'S', 'I'};

// Carrier frequency in Hz of a system letter and RINEX 3 band digit; glo_fcn is the GLONASS
// frequency channel (-7..+6) used on the FDMA bands 1 and 2. 0.0 for any pair not defined.
double carrier_frequency(char sys, int band, int glo_fcn = 0) noexcept;

// CLIGHT / carrier_frequency in metres; 0.0 when the frequency is 0.
double wavelength(char sys, int band, int glo_fcn = 0) noexcept;

}  // namespace corvane::core
