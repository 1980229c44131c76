/*
 * Checks end points from text to printed form, the splitting of host and port, the order used for
 * map keys, and the failures of assignment and printing. Numeric addresses resolve without a name
 * lookup, so one line of text takes an end point through splitting, resolving and reading back. An
 * overlong length, an unknown family and a scope are instead written straight into the raw address
 * through its pointers.
 */
#include "network/end_point.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "common/exception.h"
#include "trace/formatter.h"

namespace Vardent::Network {
namespace {

sa_family_t Family(const EndPoint& end_point) { return end_point.GetData()->sa_family; }

TEST(EndPointTest, FromText) {
  struct Case {
    const char* text;
    bool empty;
    uint16_t port;
    const char* printed;
  };
  // Ports are cut to 16 bits after parsing: 70000 leaves 4464, and 99999999999 first saturates at
  // 4294967295, whose low 16 bits are 65535. The resolver refuses the bracketed host, so its port
  // reads 0 although 4000 was parsed.
  const Case cases[] = {
      {"", true, 0, ""},
      {"10.0.0.1:8080", false, 8080, "10.0.0.1:8080"},
      {"10.0.0.1", false, 0, "10.0.0.1:0"},
      {"10.0.0.1:", false, 0, "10.0.0.1:0"},
      {"10.0.0.1:abc", false, 0, "10.0.0.1:0"},
      {"10.0.0.1:80x", false, 80, "10.0.0.1:80"},
      {"10.0.0.1: 81", false, 81, "10.0.0.1:81"},
      {"10.0.0.1:70000", false, 4464, "10.0.0.1:4464"},
      {"10.0.0.1:99999999999", false, 65535, "10.0.0.1:65535"},
      {"::1:4000", false, 4000, "::1:4000"},
      {"[::1]:4000", true, 0, ""},
  };
  for (const Case& c : cases) {
    const EndPoint end_point{std::string(c.text)};
    EXPECT_EQ(end_point.Empty(), c.empty) << c.text;
    EXPECT_EQ(end_point.GetPort(), c.port) << c.text;
    EXPECT_EQ(end_point.ToString(), c.printed) << c.text;
  }
  const EndPoint v4(std::string("10.0.0.1:8080"));
  EXPECT_EQ(Family(v4), AF_INET);
  EXPECT_EQ(v4.GetLength(), sizeof(sockaddr_in));
  EXPECT_EQ(Family(EndPoint(std::string("::1:4000"))), AF_INET6);
}

TEST(EndPointTest, SplitPort) {
  std::string text = "host:12";
  EXPECT_EQ(SplitPort(text, 7), 12u);
  EXPECT_EQ(text, "host");
  // No colon is left, so the default comes back and the text stays as it is.
  EXPECT_EQ(SplitPort(text, 7), 7u);
  EXPECT_EQ(text, "host");
  text = "host:  ";
  EXPECT_EQ(SplitPort(text, 7), 7u);
  EXPECT_EQ(text, "host");
  EXPECT_EQ(ExtractHost("a:b:5"), "a:b");
  EXPECT_EQ(ExtractPort("a:b:5"), 5u);
}

TEST(EndPointTest, UnresolvableHostGivesEmpty) {
  // The .invalid domain is reserved and never resolves.
  EXPECT_TRUE(EndPoint(std::string("no-such-host.invalid:80")).Empty());
  std::vector<EndPoint> found;
  EXPECT_FALSE(EndPoint::Resolve(found, nullptr, 1));
  EXPECT_FALSE(EndPoint::Resolve(found, "", 1));
  ASSERT_TRUE(EndPoint::Resolve(found, "127.0.0.1", 99));
  EXPECT_EQ(found.front().GetPort(), 99);
}

TEST(EndPointTest, Ordering) {
  const auto at = [](const char* text) { return EndPoint(std::string(text)); };
  const EndPoint empty;
  EXPECT_TRUE(empty < at("10.0.0.1:1"));
  EXPECT_FALSE(at("10.0.0.1:1") < empty);
  EXPECT_FALSE(empty < EndPoint());
  EXPECT_TRUE(at("10.0.0.1:1") < at("10.0.0.2:1"));
  // Port comes before address, and in the raw field 256 reads as 1 while 1 reads as 256.
  EXPECT_TRUE(at("10.0.0.2:256") < at("10.0.0.1:1"));
  EXPECT_TRUE(at("255.255.255.255:65535") < at("::1:1"));
  // A key must not be less than itself, or a map could not find it.
  EXPECT_FALSE(at("10.0.0.1:1") < at("10.0.0.1:1"));

  // The scope is no part of the key.
  EndPoint scoped = at("::1:5");
  reinterpret_cast<sockaddr_in6*>(scoped.GetData())->sin6_scope_id = 3;
  EXPECT_FALSE(scoped < at("::1:5"));
  EXPECT_FALSE(at("::1:5") < scoped);
}

TEST(EndPointTest, AssignmentAndFailures) {
  EndPoint end_point(std::string("10.0.0.1:5"));
  EndPoint& self = end_point;
  end_point = self;
  EXPECT_EQ(end_point.ToString(), "10.0.0.1:5");

  // Claims 111 bytes without writing any, which is enough to trip the length check.
  EndPoint too_long;
  *too_long.GetLengthPointer() = EndPoint::kCapacity + 1;
  try {
    end_point = too_long;
    FAIL() << "assigned";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980044u);
    EXPECT_NE(ErrorToText(error).find("Source length 111 exceeds data size 110"),
              std::string::npos);
  }
  EXPECT_EQ(end_point.ToString(), "10.0.0.1:5");

  EndPoint unknown_family(std::string("10.0.0.1:5"));
  // The length still fits an IPv4 address; the family alone makes getnameinfo refuse.
  unknown_family.GetData()->sa_family = 12345;
  try {
    unknown_family.GetAddress();
    FAIL() << "printed";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9800E3u);
  }
}

}  // namespace
}  // namespace Vardent::Network
