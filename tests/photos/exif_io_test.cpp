/*
 * Checks geotag writing at the level of values, JPEG bytes and XMP text, mostly in memory on
 * inputs the shared fixtures build. The first tests turn degrees into rationals and EXIF text into
 * times. The next walk and rewrite JPEG segments, reading each result back through the same
 * segment and packet readers. The last ones follow the XMP path: a position becomes an attribute
 * list, the list is merged into the camera's packet or a plain one, and the result must fit the
 * size limit. Expected texts are exact, so a change in attribute order, decimals or spacing shows
 * up here. The tests share no state.
 */
#include "photos/exif_io.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "photo_fixtures.h"
#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The sign is dropped, so -27.5 gives 27, 30, 0 and the hemisphere has to be stored elsewhere.
// Seconds are rounded to millionths and the fraction is then reduced: 0.3456789 degrees is
// 20.740734 minutes, which leaves 44.444040 s, and 44444040/1000000 divided by 40 is
// 1111101/25000.
TEST(ExifRationals, DegreesMinutesSecondsInMillionths) {
  struct Case {
    double deg;
    std::vector<Rational> want;
  };
  const Case cases[] = {
      {38.0 + 25.0 / 60 + 16.5 / 3600, {{38, 1}, {25, 1}, {33, 2}}},
      {0.0, {{0, 1}, {0, 1}, {0, 1}}},
      {-27.5, {{27, 1}, {30, 1}, {0, 1}}},
      {12.3456789, {{12, 1}, {20, 1}, {1111101, 25000}}},  // 44.444040 s
  };
  for (const auto& c : cases) EXPECT_EQ(_to_dms_rationals(c.deg), c.want) << c.deg;
}

TEST(ExifCaptureTime, ParsesColonsDashesAndSubSeconds) {
  using namespace std::chrono;
  const auto base = sys_days{2024y / May / 1} + 10h + 20min + 30s;
  struct Case {
    const char* text;
    const char* sub;
    std::optional<core::DateTime> want;
  };
  // The sub-second text is read as decimal digits after the point, not as a count: "7" is 700 ms.
  // Digits past microseconds are cut, not rounded, so "1234567" gives 123456 us. A bad sub-second
  // text costs only the fraction, while a missing time, an all-zero date or 30 February gives no
  // time at all.
  const Case cases[] = {
      {"2024:05:01 10:20:30", nullptr, base},
      {" 2024-05-01 10:20:30 ", nullptr, base},
      {"2024:05:01 10:20:30", "7", base + 700ms},
      {"2024:05:01 10:20:30", "123", base + 123ms},
      {"2024:05:01 10:20:30", "1234567", base + 123456us},
      {"2024:05:01 10:20:30", "x1", base},
      {"2024:05:01", nullptr, std::nullopt},
      {"0000:00:00 00:00:00", nullptr, std::nullopt},
      {"2024:02:30 10:20:30", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got =
        _parse_exif_datetime(c.text, c.sub ? std::optional<std::string_view>(c.sub) : std::nullopt);
    EXPECT_EQ(got, c.want) << c.text << " / " << (c.sub ? c.sub : "-");
  }
}

TEST(ExifCaptureTime, ReadsFromJpegAndFailsQuietly) {
  TempDir dir;
  test::write_file(dir / "a.jpg", test::assemble(test::make_jpeg(32, 32),
                                                 {test::exif_app1(test::make_exif_tiff())}));
  // Clearing both fields leaves a valid EXIF block without an original date, which must read as no
  // time just like a broken or absent file.
  test::ExifSpec no_original;
  no_original.datetime_original.clear();
  no_original.subsec.clear();
  test::write_file(dir / "b.jpg",
                   test::assemble(test::make_jpeg(32, 32),
                                  {test::exif_app1(test::make_exif_tiff(no_original))}));
  test::write_file(dir / "c.jpg", "garbage");
  using namespace std::chrono;
  // The quarter second comes from the fixture's sub-second tag, so this also shows that the file
  // reader passes both tags on to the parser.
  EXPECT_EQ(read_capture_time(dir / "a.jpg"),
            sys_days{2024y / May / 1} + 10h + 20min + 30s + 250ms);
  EXPECT_EQ(read_capture_time(dir / "b.jpg"), std::nullopt);
  EXPECT_EQ(read_capture_time(dir / "c.jpg"), std::nullopt);
  EXPECT_EQ(read_capture_time(dir / "missing.jpg"), std::nullopt);
}

// ---- JPEG segments

TEST(JpegSegments, XmpPlacement) {
  const std::string body = test::make_jpeg(16, 16);
  const std::string exif = test::exif_app1(test::make_exif_tiff());
  const std::string old1 = test::xmp_app1("<old1/>"), old2 = test::xmp_app1("<old2/>");
  struct Case {
    const char* name;
    std::vector<std::string> segs;
    std::vector<int> want;  // markers of the header before the JFIF APP0
  };
  // The wanted markers cover only the segments ahead of the JFIF APP0, which the fixture puts its
  // extra segments in front of. In the last case three metadata segments shrink to two: the new
  // packet takes the place of the first old one, the EXIF stays, and the second old packet goes.
  const Case cases[] = {
      {"no APP1: right after SOI", {}, {0xE1}},
      {"after the EXIF segment", {exif}, {0xE1, 0xE1}},
      {"replaced where it stands, second dropped", {old1, exif, old2}, {0xE1, 0xE1}},
  };
  for (const auto& c : cases) {
    const std::string in = test::assemble(body, c.segs);
    const std::string out = _insert_xmp_into_bytes(in, "<new/>");
    // Segment payloads point into the string that was walked, so that string needs a name and must
    // outlive the segments.
    const auto segs = _iter_segments(out);
    // Stops the test before the loop below could index past the end of a header that came out too
    // short.
    ASSERT_GE(segs.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(segs[i].marker, c.want[i]) << c.name;
    EXPECT_EQ(_xmp_from_bytes(out), "<new/>") << c.name;
    int xmp_count = 0;
    // EXIF and XMP both use marker 0xE1, so only the 29-byte prefix of the payload tells them
    // apart.
    for (const auto& s : segs) xmp_count += s.payload.substr(0, 29) == kXmpMarker;
    EXPECT_EQ(xmp_count, 1) << c.name;
    // The scan data and everything after it are untouched.
    EXPECT_EQ(out.substr(out.size() - (body.size() - 2 - 20)), body.substr(22)) << c.name;
  }
  // XMP before EXIF stays first.
  const std::string first = _insert_xmp_into_bytes(test::assemble(body, {old1, exif}), "<n/>");
  const auto segs = _iter_segments(first);
  // The new packet inherits the old one's place even ahead of the EXIF. The rule of going after
  // the EXIF applies only when there was no packet to replace.
  EXPECT_EQ(segs[0].payload.substr(0, 4), "http");
  EXPECT_EQ(segs[1].payload.substr(0, 4), "Exif");
}

TEST(JpegSegments, RejectsBadInput) {
  EXPECT_THROW(_insert_xmp_into_bytes("\x89PNG....", "<x/>"), Error);
  // A segment's 16-bit length counts its own two bytes and the 29-byte prefix. The largest packet
  // is therefore 65504 bytes, as 2 + 29 + 65504 = 65535, and one byte more must throw rather than
  // wrap.
  EXPECT_THROW(_insert_xmp_into_bytes(test::make_jpeg(8, 8), std::string(65535 - 29 - 1, 'x')),
               Error);
  EXPECT_NO_THROW(_insert_xmp_into_bytes(test::make_jpeg(8, 8), std::string(65535 - 29 - 2, 'x')));
  EXPECT_EQ(_xmp_from_bytes("not a jpeg"), std::nullopt);
  // A truncated segment ends the walk; the bytes are kept.
  const std::string cut = test::make_jpeg(8, 8).substr(0, 30);
  EXPECT_NO_THROW(_iter_segments(cut));
}

// ---- XMP text

TEST(XmpAttributes, SetOnTheFirstDescription) {
  const std::string dji = test::dji_packet(0);
  // An attribute already there keeps its place and its quote character, and only its value
  // changes. The others are appended in double quotes, so a double quote in a value must be
  // escaped while an apostrophe may stay.
  const auto out = _set_attrs(dji, {{"drone-dji:RtkFlag", "50"},
                                    {"drone-dji:GpsLatitude", "+38.1"},
                                    {"drone-dji:RtkStdLon", "0.01"},
                                    {"corvane:X", "a<b&\"c'"}});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("drone-dji:RtkFlag='50'"), std::string::npos);  // quote kept
  EXPECT_NE(out->find("drone-dji:GpsLatitude=\"+38.1\""), std::string::npos);
  EXPECT_NE(out->find("drone-dji:GimbalPitchDegree=\"-90.00\""), std::string::npos);
  EXPECT_NE(out->find("<drone-dji:Note>kept &amp; untouched</drone-dji:Note>"), std::string::npos);
  // Missing ones are appended in order after the existing attributes, before ">".
  EXPECT_NE(out->find("drone-dji:RtkFlag='50'\n   drone-dji:RtkStdLon=\"0.01\"\n   "
                      "corvane:X=\"a&lt;b&amp;&quot;c'\">"),
            std::string::npos);

  struct Case {
    const char* xml;
    const char* want;
  };
  // Each case sets x to 2 and adds y. Together they need a real scan of the tag: a ">" inside
  // quotes does not end it, xx is not x, and blanks around "=" survive. Blanks before the closing
  // bracket are dropped when y is appended.
  const Case cases[] = {
      {"<a><rdf:Description x=\"1\"/></a>", "<a><rdf:Description x=\"2\"\n   y=\"3\"/></a>"},
      {"<rdf:Description t=\"a>b\" x='1'>z</rdf:Description>",
       "<rdf:Description t=\"a>b\" x='2'\n   y=\"3\">z</rdf:Description>"},
      // A name inside another attribute's value is not an attribute.
      {"<rdf:Description t=\" x='9'\" >", "<rdf:Description t=\" x='9'\"\n   x=\"2\"\n   y=\"3\">"},
      {"<rdf:Description xx=\"1\" x = \"1\" />",
       "<rdf:Description xx=\"1\" x = \"2\"\n   y=\"3\"/>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_set_attrs(c.xml, {{"x", "2"}, {"y", "3"}}), std::string(c.want)) << c.xml;
  // With no description, or one whose tag never closes, there is nowhere to put attributes. The
  // empty result lets the caller tell this from an edited packet.
  EXPECT_EQ(_set_attrs("<x:xmpmeta/>", {{"x", "1"}}), std::nullopt);
  EXPECT_EQ(_set_attrs("<rdf:Description a=\"1", {{"x", "1"}}), std::nullopt);
}

TEST(XmpAttributes, DjiDeclarationOnlyOnTheFirstDescription) {
  EXPECT_TRUE(_declares_dji(test::dji_packet()));
  // The second description does declare the prefix, but attributes are set on the first one, where
  // that declaration is out of scope.
  EXPECT_FALSE(
      _declares_dji("<rdf:Description a=\"1\"/><rdf:Description "
                    "xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"/>"));
  EXPECT_FALSE(_declares_dji("no description"));
}

TEST(XmpAttributes, GeotagValues) {
  const auto a = _geotag_attrs(38.4211986, -27.123456789, -12.34567, std::nullopt, "float", 0.02,
                               0.031, 0.0, 0.0, true);
  // The map is only for lookup by name and loses the order, so positions are checked on the list
  // itself.
  std::map<std::string, std::string> m(a.begin(), a.end());
  // Fifteen general attributes, with indexes 0 to 14, come first because no orthometric height was
  // given. The DJI flag then adds nine more.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a[0].first, "xmlns:exif");
  EXPECT_EQ(a[14].first, "corvane:Processor");
  // Standard XMP coordinate and rational forms.
  EXPECT_EQ(m["exif:GPSLatitude"], "38,25.27191600N");
  EXPECT_EQ(m["exif:GPSLongitude"], "27,07.40740734W");
  // The height is rounded to 1/10000 m and stored without its sign: -12.34567 becomes
  // 123457/10000, and the reference value 1 marks it as below zero.
  EXPECT_EQ(m["exif:GPSAltitude"], "123457/10000");
  EXPECT_EQ(m["exif:GPSAltitudeRef"], "1");
  EXPECT_EQ(m["corvane:EllipsoidalHeight"], "-12.3457");
  // Without a geoid no orthometric attribute is written at all, and the datum says ellipsoidal.
  EXPECT_EQ(m.count("corvane:OrthometricHeightTG20"), 0u);
  EXPECT_EQ(m.count("corvane:OrthometricHeight"), 0u);
  EXPECT_EQ(m["corvane:VerticalDatum"], "ellipsoid WGS84");
  EXPECT_EQ(m["corvane:HorizontalAccuracy"], "0.0200");
  EXPECT_EQ(m["Camera:GPSXYAccuracy"], "0.0200");
  EXPECT_EQ(m["Camera:GPSZAccuracy"], "0.0310");
  EXPECT_EQ(m["drone-dji:GpsLatitude"], "+38.421198600");
  EXPECT_EQ(m["drone-dji:GpsLongitude"], "-27.123456789");
  EXPECT_EQ(m["drone-dji:AbsoluteAltitude"], "-12.346");
  EXPECT_EQ(m["drone-dji:RtkFlag"], "34");
  // The two horizontal deviations were passed as zero, so the horizontal accuracy is split evenly
  // between the axes: 0.02 / sqrt(2) = 0.01414.
  EXPECT_EQ(m["drone-dji:RtkStdLon"], "0.01414");
  EXPECT_EQ(m["drone-dji:RtkStdLat"], "0.01414");
  EXPECT_EQ(m["drone-dji:RtkStdHgt"], "0.03100");
  // Minutes that round up to 60 carry into the degrees.
  const auto b = _geotag_attrs(10.9999999999999, 0, 0, 1.5, "fixed", 0, 0, 0, 0, false);
  // The minutes are 59.999999999994, which eight decimals would print as 60.00000000, not a valid
  // minute value.
  EXPECT_EQ(b[3].second, "11,00.00000000N");
  EXPECT_EQ(b[4].second, "0,00.00000000E");
  // The optional height sits at index 8 and moves everything after it by one. No geoid is named in
  // this call, so the TG20 default picks both the attribute name and the datum.
  EXPECT_EQ(b[8], (std::pair<std::string, std::string>{"corvane:OrthometricHeightTG20", "1.5000"}));
  EXPECT_EQ(b[9], (std::pair<std::string, std::string>{"corvane:VerticalDatum", "TG20"}));
  // Another geoid names itself, and its height takes the general attribute.
  const auto c = _geotag_attrs(0, 0, 0, 2.25, "fixed", 0, 0, 0, 0, false, "EGM96");
  std::map<std::string, std::string> mc(c.begin(), c.end());
  EXPECT_EQ(mc["corvane:OrthometricHeight"], "2.2500");
  EXPECT_EQ(mc.count("corvane:OrthometricHeightTG20"), 0u);
  EXPECT_EQ(mc["corvane:VerticalDatum"], "EGM96");
  // The XMP altitude is the delivered height, the same as the EXIF one: orthometric here.
  EXPECT_EQ(mc["exif:GPSAltitude"], "22500/10000");
  // Any status other than fixed or float, even an empty one, gets the lowest flag.
  for (const char* st : {"fixed", "float", "single", "none", ""})
    EXPECT_EQ(_rtk_flag(st), std::string(st) == "fixed"   ? "50"
                             : std::string(st) == "float" ? "34"
                                                          : "16");
}

TEST(XmpPacket, PlainPacketText) {
  // The two heights differ on purpose: the ellipsoidal 3.0 stays in its own attribute, while the
  // exif altitude carries the orthometric 4.0 as 40000/10000.
  const std::string x = _build_xmp(1.5, 2.5, 3.0, 4.0, "fixed", 0.01, 0.02);
  const std::string want =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "    xmlns:corvane=\"" +
      std::string(kCorvaneNs) +
      "\"\n"
      "    xmlns:Camera=\"http://pix4d.com/camera/1.0/\"\n"
      "    exif:GPSLatitude=\"1,30.00000000N\"\n"
      "    exif:GPSLongitude=\"2,30.00000000E\"\n"
      "    exif:GPSAltitude=\"40000/10000\"\n"
      "    exif:GPSAltitudeRef=\"0\"\n"
      "    corvane:EllipsoidalHeight=\"3.0000\"\n"
      "    corvane:OrthometricHeightTG20=\"4.0000\"\n"
      "    corvane:VerticalDatum=\"TG20\"\n"
      "    corvane:SolutionStatus=\"fixed\"\n"
      "    corvane:HorizontalAccuracy=\"0.0100\"\n"
      "    corvane:VerticalAccuracy=\"0.0200\"\n"
      "    Camera:GPSXYAccuracy=\"0.0100\"\n"
      "    Camera:GPSZAccuracy=\"0.0200\"\n"
      "    corvane:Processor=\"Corvane\"/>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>";
  EXPECT_EQ(x, want);
  // A packet without rdf:Description is replaced by the plain one.
  EXPECT_EQ(_build_xmp(1.5, 2.5, 3.0, 4.0, "fixed", 0.01, 0.02, 0, 0, std::string("<x/>")), want);
}

TEST(XmpPacket, DjiMisspelledLongitudeAndCameraBinding) {
  struct Case {
    std::string extra;      // attributes added to the DJI packet's description
    bool longtitude;        // GpsLongtitude present afterwards, with the new value
    std::string camera_ns;  // the one Camera binding afterwards
  };
  // The misspelled attribute is updated only where the camera wrote it, and never added. An
  // existing Camera binding is kept even without the final slash, because binding the same prefix
  // twice on one element is not well-formed XML.
  const Case cases[] = {
      {"", false, "http://pix4d.com/camera/1.0/"},
      {"    drone-dji:GpsLongtitude=\"+1.000000000\"\n", true, "http://pix4d.com/camera/1.0/"},
      {"    xmlns:Camera=\"http://pix4d.com/camera/1.0\"\n", false, "http://pix4d.com/camera/1.0"},
  };
  for (const auto& c : cases) {
    std::string packet = test::dji_packet();
    // Inserting before this attribute puts the extra line inside the first description's tag. If
    // the fixture lost that text, insert would throw instead of quietly testing an unchanged
    // packet.
    packet.insert(packet.find("    tiff:Make"), c.extra);
    // A geoid is named but no orthometric height is given. The height decides, so the datum must
    // still read as ellipsoidal.
    const std::string x =
        _build_xmp(38.5, -27.25, 100, std::nullopt, "fixed", 0.02, 0.03, 0, 0, packet, "EGM96");
    EXPECT_EQ(x.find("drone-dji:GpsLongtitude=\"-27.250000000\"") != std::string::npos,
              c.longtitude)
        << c.extra;
    EXPECT_EQ(x.find("+1.000000000"), std::string::npos) << "stale longitude kept: " << c.extra;
    const auto first = x.find("xmlns:Camera=");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(x.find("xmlns:Camera=", first + 1), std::string::npos) << "Camera bound twice";
    EXPECT_NE(x.find("xmlns:Camera=\"" + c.camera_ns + "\""), std::string::npos) << c.extra;
    EXPECT_NE(x.find("Camera:GPSXYAccuracy=\"0.0200\""), std::string::npos);
    EXPECT_NE(x.find("Camera:GPSZAccuracy=\"0.0300\""), std::string::npos);
    EXPECT_NE(x.find("corvane:VerticalDatum=\"ellipsoid WGS84\""), std::string::npos);
    EXPECT_EQ(x.find("OrthometricHeight"), std::string::npos);
  }
}

TEST(XmpPacket, SizeLimitDropsReserveThenFallsBack) {
  // The reserve pushes it over the limit: blank lines go, the camera's fields stay.
  const std::string big = test::dji_packet(700);
  // Guards the fixture: if the packet already fitted, the checks below would pass without any
  // trimming.
  ASSERT_GT(big.size(), kApp1Limit);
  const std::string x = _build_xmp(1, 2, 3, std::nullopt, "fixed", 0, 0, 0, 0, big);
  EXPECT_LE(x.size(), kApp1Limit);
  EXPECT_NE(x.find("drone-dji:GimbalYawDegree"), std::string::npos);
  // The single quotes come from the camera's packet, so they show it was edited and not swapped
  // for the plain one.
  EXPECT_NE(x.find("drone-dji:RtkFlag='50'"), std::string::npos);
  // Real content over the limit: the plain packet.
  std::string huge = test::dji_packet(0);
  // The 70000 characters are an element inside the description, and this packet has no reserve, so
  // trimming blank lines cannot bring it under the limit.
  huge.insert(huge.find("  </rdf:Description>"), "<a>" + std::string(70000, 'z') + "</a>\n");
  const std::string y = _build_xmp(1, 2, 3, std::nullopt, "fixed", 0, 0, 0, 0, huge);
  // Equality with a call that gets no packet shows that the camera's fields are given up as a
  // whole, not cut part way.
  EXPECT_EQ(y, _build_xmp(1, 2, 3, std::nullopt, "fixed", 0, 0));
}

}  // namespace
}  // namespace corvane::photos
