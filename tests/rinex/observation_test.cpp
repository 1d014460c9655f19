/*
 * Checks how satellite names are normalised, how satellite and signal identifiers compare and
 * split, and how an epoch collects its observations. The epoch part depends on call order:
 * begin_sat opens a satellite, and the add calls after it belong to that satellite until the next
 * begin_sat.
 */
#include "rinex/observation.h"

#include <gtest/gtest.h>

namespace corvane::rinex {
namespace {

TEST(NormalizeSat, Table) {
  struct Case {
    const char* raw;
    // System letter used when the text has none: " 5" with 'R' gives R05, while "g05" keeps its
    // own letter.
    char def;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"G 5", 'G', "G05"},   {" 5", 'R', "R05"},    {"g05", 'G', "G05"},
      {"G05", 'G', "G05"},   {"C123", 'G', "C123"}, {"\tE\t7 ", 'G', "E07"},
      {"12", 'G', "G12"},    {"G+3", 'G', "G03"},   {"G00", 'G', nullptr},
      {"X05", 'G', nullptr}, {"G", 'G', nullptr},   {"", 'G', nullptr},
      {"G-3", 'G', nullptr}, {"G1a", 'G', nullptr}, {"G12345678", 'G', nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_sat(c.raw, c.def);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << "'" << c.raw << "'";
    } else {
      ASSERT_TRUE(got.has_value()) << "'" << c.raw << "'";
      EXPECT_EQ(got->view(), c.want);
    }
  }
}

TEST(SatId, OrderAndParts) {
  // Plain text order would put C123 before C13, so the number has to count: 13 < 123.
  EXPECT_LT(SatId("C13"), SatId("C123"));
  EXPECT_LT(SatId("G32"), SatId("R01"));
  EXPECT_EQ(SatId("C123").prn(), 123);
  EXPECT_EQ(SatId("E07").system(), 'E');
  ObsCode code("L2W");
  EXPECT_EQ(code.type(), 'L');
  EXPECT_EQ(code.band(), '2');
  EXPECT_EQ(code.attribute(), 'W');
}

TEST(EpochObs, RepeatedSatelliteReplacesEarlierAndOrderIsKept) {
  EpochObs ep;
  ep.begin_sat("G05");
  ep.add("C1C", {1.0, 0, 0});
  ep.add("L1C", {2.0, 1, 7});
  ep.begin_sat("E11");
  ep.add("C1C", {3.0, 0, 0});
  // Opening G05 again drops its earlier C1C and L1C and moves it behind E11, so two satellites
  // remain.
  ep.begin_sat("G05");
  ep.add("C2W", {4.0, 0, 0});
  ASSERT_EQ(ep.nsats(), 2u);
  EXPECT_EQ(ep.sats[0].sat, SatId("E11"));
  EXPECT_EQ(ep.sats[1].sat, SatId("G05"));
  EXPECT_EQ(ep.find("G05", "C1C"), nullptr);
  ASSERT_NE(ep.find("G05", "C2W"), nullptr);
  EXPECT_EQ(ep.find("G05", "C2W")->value, 4.0);
  EXPECT_EQ(ep.find("E11", "C1C")->value, 3.0);
  ep.clear();
  EXPECT_EQ(ep.nsats(), 0u);
}

}  // namespace
}  // namespace corvane::rinex
