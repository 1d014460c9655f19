// RTCM 3 framing, MSM4/MSM5 decoding, epoch assembly and the RINEX 3.04 writer, on frames built
// bit by bit in the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/constants.h"
#include "core/error.h"
#include "rinex/rtcm_frame.h"
#include "rinex/rtcm_msm.h"
#include "rinex/rtcm_rinex.h"
#include "rinex/rtcm_stream.h"
#include "rtcm_builder.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

namespace fs = std::filesystem;
using test::frame;
using test::msm_payload;
using test::MsmCell;
using test::MsmSat;

// Metres that light travels in one millisecond, 299792.458. It turns the millisecond ranges of the
// messages into metres: 70.5 ms is about 21 135 368 m.
constexpr double LMS = core::CLIGHT * 0.001;

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(RtcmFrame, Crc24qCheckValue) {
  // The published check value of CRC-24Q for these nine digits. Empty input leaves the start
  // value, which is 0.
  EXPECT_EQ(crc24q(bytes_of("123456789")), 0xCDE703u);
  EXPECT_EQ(crc24q({}), 0u);
}

// The fields start at bits 0, 12, 19, 20 and 35, so several cross byte boundaries. Together they
// take 72 bits, exactly nine bytes.
TEST(RtcmFrame, BitFieldsAcrossBytes) {
  test::BitWriter w;
  w.put(0xABC, 12);
  w.put_signed(-5, 7);
  w.put(1, 1);
  w.put_signed(-16384, 15);
  w.put(0x123456789ULL, 37);
  BitReader r(w.bytes());
  EXPECT_EQ(r.u(12), 0xABCu);
  EXPECT_EQ(r.s(7), -5);
  EXPECT_EQ(r.u(1), 1u);
  EXPECT_EQ(r.s(15), -16384);
  EXPECT_EQ(r.u(37), 0x123456789ULL);
  EXPECT_FALSE(r.overrun());
  // Reading past the end gives 0 and sets a flag that can be tested once after a series of reads.
  EXPECT_EQ(r.u(16), 0u);
  EXPECT_TRUE(r.overrun());
}

TEST(RtcmFrame, CorruptByteCostsOnlyItsFrame) {
  // The message number is the first 12 bits of the payload: 3E D0 gives 0x3ED, and 3F 00 gives
  // 0x3F0.
  const auto a = frame({0x3E, 0xD0, 0x11}), b = frame({0x3E, 0xD0, 0x22, 0x33}),
             c = frame({0x3F, 0x00, 0x44});
  // The two false preambles announce lengths of 768 and 211 bytes, more than the log holds. The
  // search has to go on at the next byte instead of waiting for them, or frame a would be lost.
  std::vector<std::uint8_t> log = {0x00, 0xD3, 0xD3, 0x00};  // noise, including false preambles
  test::append(log, a);
  test::append(log, b);
  test::append(log, c);
  log.push_back(0xD3);  // a preamble with nothing after it

  auto frames = iter_frames(log);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].message, 0x3ED);
  EXPECT_EQ(frames[2].message, 0x3F0);
  EXPECT_EQ(frames[1].payload.size(), 4u);

  // Index 4 + 9 + 4 skips the noise, frame a, and b's three header bytes plus one payload byte.
  // The checksum no longer matches, so b is dropped while a and c survive.
  log[4 + a.size() + 4] ^= 0x10;  // inside b's payload
  frames = iter_frames(log);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload[2], 0x11);
  EXPECT_EQ(frames[1].payload[2], 0x44);

  // A truncated last frame is not produced.
  std::vector<std::uint8_t> cut(a.begin(), a.end());
  // Frame c lacks just its last checksum byte.
  test::append(cut, std::vector<std::uint8_t>(c.begin(), c.end() - 1));
  EXPECT_EQ(iter_frames(cut).size(), 1u);
}

TEST(RtcmMsm, DecodesMsm4Cells) {
  // G05: L1C and L2W; G12: invalid rough range; G20: L1C with invalid fine values, an unknown
  // signal ID 5 and the half-cycle bit.
  const std::vector<MsmSat> sats = {
      {5, 70, 512, {{2, 1000, -2000, 9, false, 45}, {10, -300, 4000, 7, false, 38}}},
      {12, 255, 100, {{2, 10, 10, 1, false, 40}}},
      {20, 80, 0, {{2, -16384, 123456, 5, true, 0}, {5, 1, 1, 1, false, 30}}},
  };
  // The signals present are 2, 5 and 10, so the cell mask has three bits for each of the three
  // satellites. The bits and values of G12 and of signal 5 must still be read, or the values after
  // them would be taken from the wrong place.
  const auto p = msm_payload(1074, 345600123, true, sats);
  LockMap lock;
  const auto m = decode_msm(p, 1074, &lock);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->system, 'G');
  EXPECT_DOUBLE_EQ(m->tow, 345600.123);
  EXPECT_TRUE(m->multiple);
  // G12 is left out altogether because its rough range is 255.
  ASSERT_EQ(m->obs.nsats(), 2u);
  EXPECT_EQ(m->obs.sats[0].sat, SatId("G05"));
  EXPECT_EQ(m->obs.sats[1].sat, SatId("G20"));

  // 70 whole milliseconds plus 512/1024.
  const double r5 = 70.5 * LMS;
  const auto* c1 = m->obs.find("G05", "C1C");
  ASSERT_TRUE(c1);
  // One unit of the fine code range is 2^-24 ms, about 0.018 m, so 1000 units add about 17.9 m.
  EXPECT_NEAR(c1->value, r5 + 1000 * std::ldexp(1.0, -24) * LMS, 1e-9);
  const auto* l2 = m->obs.find("G05", "L2W");
  ASSERT_TRUE(l2);
  // The fine phase has a finer unit, 2^-29 ms, and is added to the same rough range. Multiplying
  // by frequency over the speed of light turns metres into cycles.
  EXPECT_NEAR(l2->value, (r5 + 4000 * std::ldexp(1.0, -29) * LMS) * core::FREQ_G2 / core::CLIGHT,
              1e-6);
  EXPECT_EQ(l2->lli, 0);
  EXPECT_EQ(m->obs.find("G05", "S2W")->value, 38.0);
  // Order within a satellite: per signal, C then S then L.
  std::vector<std::string> codes;
  for (const auto& co : m->obs.obs(m->obs.sats[0])) codes.push_back(co.code.str());
  EXPECT_EQ(codes, (std::vector<std::string>{"C1C", "S1C", "L1C", "C2W", "S2W", "L2W"}));

  // G20: no code (invalid), no strength (0), phase with half-cycle indicator 3.
  EXPECT_FALSE(m->obs.find("G20", "C1C"));
  EXPECT_FALSE(m->obs.find("G20", "S1C"));
  ASSERT_TRUE(m->obs.find("G20", "L1C"));
  EXPECT_EQ(m->obs.find("G20", "L1C")->lli, 3);
  // The single value is the phase; signal 5 adds nothing.
  EXPECT_EQ(m->obs.obs(m->obs.sats[1]).size(), 1u);
  // The map keeps the latest lock indicator for each satellite and signal, ready for the next
  // message.
  EXPECT_EQ(lock.at(LockKey{"G05", "1C"}), 9);
}

TEST(RtcmMsm, FallingLockTimeSetsLossOfLock) {
  LockMap lock;
  // All calls share one lock map, so each result depends on the calls before it.
  auto lli_at = [&](int indicator) {
    const auto p = msm_payload(1075, 1000, false, {{7, 70, 0, {{2, 0, 0, indicator, false, 40}}}});
    return decode_msm(p, 1075, &lock)->obs.find("G07", "L1C")->lli;
  };
  // The first sight of a signal has nothing to compare with, so no loss is reported.
  EXPECT_EQ(lli_at(15), 0);
  EXPECT_EQ(lli_at(15), 0);
  // A drop from 15 to 3 means that the lock was restarted. The 4 that follows is compared with 3,
  // not with 15, and counts as a rise.
  EXPECT_EQ(lli_at(3), 1);
  EXPECT_EQ(lli_at(4), 0);
  // Without a map nothing is remembered.
  const auto p = msm_payload(1075, 1000, false, {{7, 70, 0, {{2, 0, 0, 0, false, 40}}}});
  EXPECT_EQ(decode_msm(p, 1075)->obs.find("G07", "L1C")->lli, 0);
}

TEST(RtcmMsm, SystemsTimesAndMessagesPassedOver) {
  // The same signal numbers mean different codes in each system: 2 is 2I for BeiDou but 1C for
  // Galileo, while 14 is 7I for both.
  const std::vector<MsmSat> one = {
      {11, 75, 3, {{2, 5, 5, 1, false, 41}, {14, 5, 5, 1, false, 42}}}};
  const auto c = decode_msm(msm_payload(1124, 100000, false, one), 1124);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->system, 'C');
  // BeiDou time is moved to GPS time: 100 s + 14 s. Galileo below needs no shift.
  EXPECT_DOUBLE_EQ(c->tow, 114.0);
  EXPECT_TRUE(c->obs.find("C11", "L2I"));
  EXPECT_TRUE(c->obs.find("C11", "C7I"));
  const auto e = decode_msm(msm_payload(1095, 100000, false, one), 1095);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->tow, 100.0);
  EXPECT_TRUE(e->obs.find("E11", "C1C"));
  EXPECT_TRUE(e->obs.find("E11", "L7I"));

  // GLONASS, MSM7, other messages, a message number that does not match, a cut payload.
  for (int msg : {1084, 1085, 1077, 1097, 1127, 1005, 1019, 1071, 1073})
    EXPECT_FALSE(decode_msm(msm_payload(msg, 1000, false, one), msg)) << msg;
  const auto p = msm_payload(1074, 1000, false, one);
  // The number passed in must agree with the one in the payload's first 12 bits.
  EXPECT_FALSE(decode_msm(p, 1075));
  // The cuts fall before any data, inside the header, inside the signal mask (byte 20 is bit 160
  // of 169) and inside the last cell value. The payload uses 285 bits in 36 bytes, so losing one
  // byte already removes needed bits.
  for (std::size_t n : {0ul, 5ul, 20ul, p.size() - 1})
    EXPECT_FALSE(decode_msm(std::span(p.data(), n), 1074)) << n;
}

// Makes count epochs one second apart. In each, a GPS message with two satellites says that more
// follow, and a Galileo message with one satellite closes the epoch. Times are not wrapped, so
// they must stay within the week.
std::vector<std::uint8_t> two_system_log(int week_ms_start, int count) {
  std::vector<std::uint8_t> log;
  for (int k = 0; k < count; ++k) {
    const auto ms = static_cast<std::uint32_t>(week_ms_start + 1000 * k);
    test::append(log, frame(msm_payload(
                          1075, ms, true,
                          {{3, 72, 10, {{2, 7, 9, 5, false, 44}}},
                           {9, 77, 20, {{2, 7, 9, 5, false, 40}, {17, 1, 2, 5, false, 33}}}})));
    test::append(log, frame({0x3E, 0xE0, 0x00, 0x01}));  // another message in between
    test::append(log,
                 frame(msm_payload(1095, ms, false, {{4, 80, 30, {{2, 1, 2, 5, false, 39}}}})));
  }
  return log;
}

TEST(RtcmStream, MergesOneInstantAcrossSystems) {
  RtcmObsStream s(two_system_log(200000000, 3), core::GPSTime(2300, 200000.0));
  const auto epochs = s.epochs();
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_EQ(epochs[0].time, core::GPSTime(2300, 200000.0));
  EXPECT_EQ(epochs[2].time, core::GPSTime(2300, 200002.0));
  // G03 and G09 come from the GPS message and E04 from the Galileo one.
  EXPECT_EQ(epochs[0].nsats(), 3u);
  EXPECT_TRUE(epochs[0].find("E04", "C1C"));
  EXPECT_TRUE(epochs[0].find("G09", "L2X"));
  EXPECT_EQ(epochs[0].flag, 0);
}

// The week chosen is the one that puts the first message nearest to the approximate time. From
// 604000 s, a time of 100 s is 900 s ahead in week 2301 but 603900 s back in week 2300. From 1000
// s, a time of 604700 s is 1100 s back in week 2299.
TEST(RtcmStream, WeekResolution) {
  struct Case {
    double approx_tow;
    std::uint32_t first_ms;
    int week;
  };
  for (const Case c :
       {Case{604000.0, 100000, 2301}, Case{1000.0, 604700000, 2299}, Case{200.0, 100000, 2300}}) {
    RtcmObsStream s(two_system_log(static_cast<int>(c.first_ms), 1),
                    core::GPSTime(2300, c.approx_tow));
    const auto e = s.epochs();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].time.week(), c.week) << c.approx_tow;
  }
  // Across the boundary: times keep increasing.
  std::vector<std::uint8_t> log;
  // The time of week falls from 604799 s to 0, which must move on to the next week rather than
  // jump back.
  for (std::uint32_t ms : {604798000u, 604799000u, 0u, 1000u})
    test::append(log,
                 frame(msm_payload(1074, ms, false, {{3, 72, 10, {{2, 7, 9, 5, false, 44}}}})));
  RtcmObsStream s(log, core::GPSTime(2300, 604000.0));
  const auto e = s.epochs();
  ASSERT_EQ(e.size(), 4u);
  for (std::size_t k = 1; k < e.size(); ++k) EXPECT_DOUBLE_EQ(e[k].time - e[k - 1].time, 1.0);
  EXPECT_EQ(e[3].time, core::GPSTime(2301, 1.0));
}

TEST(RtcmStream, InstantWithoutClosingMessageStillEnds) {
  // Every message claims more follow: epochs end when the time changes and at the end of the log.
  std::vector<std::uint8_t> log;
  // The two messages at 1000 ms form one epoch. With 1200, 1400 and the closed one at 1600 ms that
  // makes four.
  for (std::uint32_t ms : {1000u, 1000u, 1200u, 1400u})
    test::append(log, frame(msm_payload(1074, ms, true, {{3, 72, 10, {{2, 7, 9, 5, false, 44}}}})));
  // A complete single-message instant right after an open one.
  test::append(log,
               frame(msm_payload(1074, 1600, false, {{3, 72, 10, {{2, 7, 9, 5, false, 44}}}})));
  RtcmObsStream s(log, core::GPSTime(2300, 0.0));
  const auto e = s.epochs();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_DOUBLE_EQ(e[1].time.tow(), 1.2);
  EXPECT_DOUBLE_EQ(e[3].time.tow(), 1.6);
}

TEST(RtcmRinex, WritesTheRinex304Layout) {
  std::vector<EpochObs> epochs(1);
  EpochObs& e = epochs[0];
  e.time = core::GPSTime(2009, 604209.5);  // 2018-07-14 23:50:09.5
  // Satellites go in as G, C, E on purpose unlike the output: the epoch lines come out as C, E, G
  // and the header's type lists as G, E, C.
  e.begin_sat("G05");
  e.add("C1C", {21135385.123456, 0, 0});
  e.add("L1C", {111062929.4567, 3, 0});
  e.add("S1C", {45.0, 0, 0});
  e.begin_sat("C11");
  e.add("C2I", {-12.5, 0, 0});
  // With three decimals this needs 17 characters where the column has 14. The value is left blank,
  // but L2I still appears in the header.
  e.add("L2I", {1.0e12, 0, 0});  // too wide for its column
  e.begin_sat("E04");
  // Fifteen types exceed the thirteen that fit on one header line, so a continuation line is
  // needed.
  for (const char* code : {"C1C", "C5Q", "C6C", "C7Q", "C8Q", "L1C", "L5Q", "L6C", "L7Q", "L8Q",
                           "S1C", "S5Q", "S6C", "S7Q", "S8Q"})
    e.add(code, {1.0, 0, 0});
  const std::string text = rinex304_text(epochs, "ROVER");
  std::vector<std::string> lines;
  // Splits at line feeds. A last piece without one would be lost, hence the check of the final
  // character below.
  for (std::size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1)
    lines.push_back(text.substr(p, q - p));
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::vector<std::string> head = {
      "     3.04           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE",
      "Corvane             RTCM3->RINEX conv.                      PGM / RUN BY / DATE",
      "ROVER                                                       MARKER NAME",
      "                                                            OBSERVER / AGENCY",
      "                                                            REC # / TYPE / VERS",
      "                                                            ANT # / TYPE",
      "        0.0000        0.0000        0.0000                  APPROX POSITION XYZ",
      "        0.0000        0.0000        0.0000                  ANTENNA: DELTA H/E/N",
      "G    3 C1C L1C S1C                                          SYS / # / OBS TYPES",
      "E   15 C1C C5Q C6C C7Q C8Q L1C L5Q L6C L7Q L8Q S1C S5Q S6C  SYS / # / OBS TYPES",
      "       S7Q S8Q                                              SYS / # / OBS TYPES",
      "C    2 C2I L2I                                              SYS / # / OBS TYPES",
      "  2018    07    14    23    50    9.5000000     GPS         TIME OF FIRST OBS",
      "                                                            END OF HEADER",
      "> 2018 07 14 23 50  9.5000000  0  3",
  };
  ASSERT_GE(lines.size(), head.size() + 3);
  for (std::size_t k = 0; k < head.size(); ++k) EXPECT_EQ(lines[k], head[k]) << k;
  // Each value takes 14 characters, then one for the loss-of-lock digit and one for strength. Zero
  // digits are written as blanks, and so is the whole 16-character field of the oversized value.
  EXPECT_EQ(lines[15], "C11       -12.500                  ");
  EXPECT_EQ(lines[16].substr(0, 19), "E04         1.000  ");
  EXPECT_EQ(lines[17], "G05  21135385.123   111062929.4573         45.000  ");
}

TEST(RtcmRinex, ConversionFailuresAreClearAndLeaveNoFile) {
  corvane::test::TempDir dir;
  // The fixed seed gives the same noise on each run, so the result cannot vary.
  std::mt19937 rng(7);
  std::string noise(20000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  corvane::test::write_file(dir / "empty.RTK", "");
  corvane::test::write_file(dir / "noise.RTK", noise);
  for (const char* name : {"empty.RTK", "noise.RTK"}) {
    try {
      convert_rtk_to_rinex(dir / name, dir / "out.obs", core::GPSTime(2300, 0.0));
      // Ends the test if no error is thrown; the expected path is the catch block.
      FAIL() << name;
    } catch (const Error& e) {
      EXPECT_EQ(
          std::string(e.what()),
          std::string(name) + ": no MSM observations decoded (not a supported RTCM3 stream?)");
    }
  }
  EXPECT_THROW(convert_rtk_to_rinex(dir / "missing.RTK", dir / "out.obs", core::GPSTime()), Error);

  const auto log = two_system_log(1000, 5);
  corvane::test::write_file(dir / "log.RTK", std::string(log.begin(), log.end()));
  // The marker name contains bytes outside ASCII, which makes an otherwise valid conversion fail.
  EXPECT_THROW(convert_rtk_to_rinex(dir / "log.RTK", dir / "out.obs", core::GPSTime(2300, 0.0),
                                    "U\xC3\xA7u\xC5\x9F"),
               Error);
  // The output never replaces the log itself.
  EXPECT_THROW(convert_rtk_to_rinex(dir / "log.RTK", dir / "log.RTK", core::GPSTime(2300, 0.0)),
               Error);
  // The refusal must come before the output is opened for writing, or the log would already be
  // emptied.
  EXPECT_EQ(corvane::test::read_file(dir / "log.RTK"), std::string(log.begin(), log.end()));
  // Finds leftovers of the failed runs under any name without the .RTK extension, not just
  // out.obs. It has to run before the successful conversion below, which creates that file.
  for (const auto& f : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(f.path().extension() == ".RTK") << f.path();

  corvane::test::write_file(dir / "out.obs", "an older conversion");
  EXPECT_EQ(convert_rtk_to_rinex(dir / "log.RTK", dir / "out.obs", core::GPSTime(2300, 0.0)), 5);
  // A result of 0 means that the text starts with the new header, so the older content was
  // replaced and not extended.
  EXPECT_EQ(corvane::test::read_file(dir / "out.obs").rfind("     3.04", 0), 0u);
}

}  // namespace
}  // namespace corvane::rinex
